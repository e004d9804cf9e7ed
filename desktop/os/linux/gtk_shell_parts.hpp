#pragma once

// What the pieces of the GTK window shell share.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/os/window_shell.hpp"

namespace tavro::os {

// Where the page lives: only documents under it may call the program, and
// the view never navigates elsewhere.
inline constexpr const char* page_origin = "tavro://localhost/";

struct WindowShell {
  PageHost host;
  GtkWindow* window = nullptr;
  // The page's view; none while the window has stayed hidden long enough
  // for its web processes to be let go (load_page brings it back).
  WebKitWebView* view = nullptr;
  // The view's context, kept while the view is let go: with it stays the
  // network process, which the next show then need not start again.
  WebKitWebContext* context = nullptr;
  guint pending_free = 0;       // lets the view go after a hidden spell
  GtkStatusIcon* tray = nullptr;
  // The StatusNotifierItem's connection, where the icon is one, and its
  // menu's revision, raised with each change of the menu.
  GDBusConnection* sni_bus = nullptr;
  guint32 menu_revision = 1;
  guint pending_hide = 0;       // the check after a focus loss
  int hide_checks_left = 0;     // looks still to take before hiding
  bool focused_since_shown = false;
  bool chooser_open = false;    // the page's file chooser is up
  // Drag and drop into the view. The view asks for the dragged data as soon
  // as a drag enters; the paths are kept until the drop itself.
  bool drag_inside = false;
  guint pending_leave = 0;
  int drag_x = 0, drag_y = 0;
  std::optional<std::vector<std::string>> drag_paths;  // once the data is in
  bool drop_waiting = false;  // dropped before the data came
  // Ctrl+Alt+F could not be had: the page hides its badge.
  bool shortcut_off = false;
  // The last mouse press in the view, to start a window move from.
  std::optional<GdkEventButton> last_press;
};

// Creates the view with its web processes and loads the page, which asks
// the program for its state as it starts.
void load_page(WindowShell& shell);
// The two schemes: the page's own origin and the picture scheme.
void register_schemes(WebKitWebContext* context, WindowShell& shell);
// window.__TAVRO__ and the channel it talks over.
void attach_bridge(WindowShell& shell, WebKitUserContentManager* content);
// What the page shows a moment from now, written whole to the file that
// TAVRO_PAGE_TEXT names, when it names one (for the window tests).
void write_page_text_soon(WebKitWebView* view);
// The view's drag-and-drop notifications, forwarded to the page.
void attach_drag_drop(WindowShell& shell);
// The page's file chooser: several files, or several folders when `folders`;
// null when cancelled.
void choose_files(WindowShell& shell, bool folders, ReplyFn reply);
// The global shortcut Ctrl+Alt+F on the root window; false (after a warning)
// when there is no X11 display or another program holds the keys.
bool grab_shortcut(std::function<void(bool pressed)> handler);
// Ctrl+Alt+F through the desktop portal's GlobalShortcuts: `done` hears once
// whether it is bound, or why not; `handler` then hears each press.
void bind_portal_shortcut(std::function<void(bool pressed)> handler,
                          std::function<void(std::optional<std::string> failure)> done);
// Whether the desktop portal runs on the session bus now.
bool desktop_portal_running();
// Ctrl+Alt+F by whichever way the session offers (the portal, else the X11
// grab on an X11 session); where neither works the page hears that it is off.
void start_shortcut(const std::shared_ptr<WindowShell>& shell);
// The notification-area icon "tavro": a StatusNotifierItem where the
// session has a watcher for one, else an XEmbed icon.
void create_tray_icon(WindowShell& shell);
// The StatusNotifierItem with its menu; false when the session bus has no
// StatusNotifierWatcher (or no bus).
bool create_status_notifier_item(WindowShell& shell);
// A built-in SVG icon ("/tavro.svg", "/tavro-tray.svg") at `size` pixels.
GdkPixbuf* load_icon(std::string_view key, int size);
// Returns the heap the program no longer uses and drops its pages of
// unchanged files (libraries' code) until they are next needed.
void give_back_idle_memory();
// Whether the X input focus is on one of this program's windows.
bool focus_is_ours(GtkWindow* window);

}  // namespace tavro::os
