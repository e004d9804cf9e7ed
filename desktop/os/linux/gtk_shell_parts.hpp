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
// At trace level, what the page shows a moment from now, for whoever reads the
// log (and the window tests).
void log_page_text_soon(WebKitWebView* view);
// The view's drag-and-drop notifications, forwarded to the page.
void attach_drag_drop(WindowShell& shell);
// The page's file chooser: several files, no folders; null when cancelled.
void choose_files(WindowShell& shell, bool folders, ReplyFn reply);
// The global shortcut Ctrl+Alt+F on the root window.
void grab_shortcut(std::function<void(bool pressed)> handler);
// The notification-area icon "tavro".
void create_tray_icon(WindowShell& shell);
// A built-in SVG icon ("/tavro.svg", "/tavro-tray.svg") at `size` pixels.
GdkPixbuf* load_icon(std::string_view key, int size);
// Returns the heap the program no longer uses and drops its pages of
// unchanged files (libraries' code) until they are next needed.
void give_back_idle_memory();
// Whether the X input focus is on one of this program's windows.
bool focus_is_ours(GtkWindow* window);

}  // namespace tavro::os
