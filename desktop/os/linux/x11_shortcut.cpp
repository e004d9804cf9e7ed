// The global shortcut Ctrl+Alt+F: a key grab on the X root window.

// Ours first: X11's headers define macros that clash with our names.
#include "desktop/os/linux/gtk_shell_parts.hpp"

#include <gdk/gdkx.h>
#include <spdlog/spdlog.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>


namespace tavro::os {
namespace {

constexpr unsigned int shortcut_modifiers = ControlMask | Mod1Mask;
// The modifiers that decide whether the keys match; lock keys do not.
constexpr unsigned int meaningful_modifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

struct Grab {
  KeyCode key = 0;
  std::function<void(bool)> handler;
};

// Finds the modifier bit Num Lock is bound to, which depends on the keymap. The map holds eight
// rows of max_keypermod keycodes; a match in row 4 gives 1u << 4 = 16. Returns 0 when Num Lock has
// no key or no row.
unsigned int num_lock_mask(Display* x, KeyCode num_lock) {
  XModifierKeymap* map = XGetModifierMapping(x);
  unsigned int mask = 0;
  for (int m = 0; m < 8; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (num_lock != 0 && map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& grab = *static_cast<Grab*>(data);
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // With Num Lock on, Ctrl+Alt gives state 4 | 8 | 16 = 28, masked to 12, which matches; adding
  // Shift gives 13, which does not.
  if (event->xkey.keycode != grab.key || (event->xkey.state & meaningful_modifiers) != shortcut_modifiers)
    return GDK_FILTER_CONTINUE;
  grab.handler(event->type == KeyPress);
  return GDK_FILTER_REMOVE;
}

}  // namespace

bool grab_shortcut(std::function<void(bool pressed)> handler) {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) {
    spdlog::warn("the shortcut Ctrl+Alt+F needs an X11 display; it is off");
    return false;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(x);
  auto* grab = new Grab{XKeysymToKeycode(x, XK_f), std::move(handler)};  // lives as long as the program
  unsigned int num_lock = num_lock_mask(x, XKeysymToKeycode(x, XK_Num_Lock));
  gdk_x11_display_error_trap_push(display);
  for (unsigned int locks : {0u, static_cast<unsigned int>(LockMask), num_lock, LockMask | num_lock})
    XGrabKey(x, grab->key, shortcut_modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  if (gdk_x11_display_error_trap_pop(display) != 0) {
    spdlog::warn("another program holds Ctrl+Alt+F; the shortcut is off");
    delete grab;
    return false;
  }
  gdk_window_add_filter(gdk_get_default_root_window(), on_x_event, grab);
  return true;
}

}  // namespace tavro::os
