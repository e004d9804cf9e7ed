/*
 * Shows, hides and places the window in answer to the shortcut, the tray icon and start-up. The
 * handlers keep no state: they ask the window each time, and a query that fails counts as "no",
 * which leads to showing it.
 */
#include "desktop/shell/window_behaviour.hpp"

namespace tavro {

void show_main_window(const WindowOps& window) {
  if (!window.exists()) return;
  (void)window.center();
  (void)window.show();
  (void)window.set_focus();
}

void show_main_window_unfocused(const WindowOps& window) {
  if (!window.exists()) return;
  (void)window.center();
  (void)window.show();
}

void on_shortcut(const WindowOps& window, bool pressed) {
  if (!pressed) return;
  if (window.exists()) {
    auto visible = window.is_visible();
    auto focused = window.is_focused();
    // A visible window without focus is not hidden but centred and focused again.
    if (visible && *visible && focused && *focused) {
      (void)window.hide();
      return;
    }
  }
  show_main_window(window);
}

void on_tray_click(const WindowOps& window, const TrayClick& click) {
  if (!click.is_click || !click.left_button || !click.released) return;
  if (!window.exists()) return;
  if (auto visible = window.is_visible(); visible && *visible) {
    (void)window.hide();
    return;
  }
  auto size = window.outer_size();
  auto monitor = window.current_monitor();
  // Placed while still hidden, so it does not appear elsewhere and jump; without a size or monitor
  // it opens where it was.
  if (size && monitor) (void)window.set_position(place_near_tray(click.icon, size->first, size->second, *monitor));
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace tavro
