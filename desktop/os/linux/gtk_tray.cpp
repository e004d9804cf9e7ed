// The notification-area icon "tavro": an XEmbed tray icon where the session
// has no StatusNotifierWatcher.

#include "desktop/page/embedded_files.hpp"
#include "desktop/os/linux/gtk_shell_parts.hpp"

// X11's macros (BadRequest...) after the program's own headers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <spdlog/spdlog.h>

// GtkStatusIcon is deprecated, yet the XEmbed tray is the one kind that
// reports a left click and the icon's place on screen.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tavro::os {
namespace {

// Presses and releases both arrive here, so one click reaches the host twice, told apart by
// `released`.
gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  TrayClick click;
  // The extra GDK_2BUTTON_PRESS that GDK sends for a double click leaves this false.
  click.is_click = event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE;
  click.left_button = event->button == GDK_BUTTON_PRIMARY;
  click.released = event->type == GDK_BUTTON_RELEASE;
  GdkRectangle area{};
  GdkScreen* screen = nullptr;
  // Without a known geometry, `click.icon` keeps its default.
  if (gtk_status_icon_get_geometry(icon, &screen, &area, nullptr)) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell.window));
    // GTK's logical pixels become device pixels: at scale 2, an icon at x 900 and 24 wide becomes
    // x 1800 and 48 wide.
    click.icon = Rect{double(area.x * scale), double(area.y * scale), double(area.width * scale),
                      double(area.height * scale)};
  }
  shell.host.on_tray_click(click);
  // TRUE ends the handling here, so GTK emits no "activate" or "popup-menu" for the click.
  return TRUE;
}

// Whether an XEmbed tray manages this screen (owns its system-tray selection).
bool xembed_tray_present(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

}  // namespace

// Null when the key is unknown or the picture does not decode; otherwise the caller owns a
// reference and must release it.
GdkPixbuf* load_icon(std::string_view key, int size) {
  const auto* svg = find_embedded(shell_files, key);
  if (!svg) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_set_size(loader, size, size);
  // The picture is complete only once the loader is closed.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->bytes.data()), svg->bytes.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf it hands out; without this reference the unref below would free it.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

void create_tray_icon(WindowShell& shell) {
  if (create_status_notifier_item(shell)) {
    spdlog::info("tray icon: StatusNotifierItem");
    return;
  }
  const bool tray_present = xembed_tray_present(shell.window);
  spdlog::info("tray icon: XEmbed{}", tray_present ? "" : ", waiting for a tray");
  // Told from the loop, once the shell is in its owner's hands.
  if (!tray_present && shell.host.on_no_tray)
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<WindowShell*>(data)->host.on_no_tray();
          return G_SOURCE_REMOVE;
        },
        &shell);
  GdkPixbuf* icon = load_icon("/tavro-tray.svg", 64);
  shell.tray = icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new();
  if (icon) g_object_unref(icon);
  gtk_status_icon_set_name(shell.tray, "tavro");
  gtk_status_icon_set_title(shell.tray, "Tavro");
  gtk_status_icon_set_tooltip_text(shell.tray, "Tavro");
  g_signal_connect(shell.tray, "button-press-event", G_CALLBACK(on_button), &shell);
  g_signal_connect(shell.tray, "button-release-event", G_CALLBACK(on_button), &shell);
  gtk_status_icon_set_visible(shell.tray, TRUE);
}

}  // namespace tavro::os
