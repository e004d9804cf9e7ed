#pragma once

// How the pop-over window answers the global shortcut, the tray icon and
// start-up, over the window operations the shell offers. Every operation's
// error is ignored here.

#include <functional>
#include <utility>

#include "core/base/error.hpp"
#include "desktop/shell/tray_placement.hpp"

namespace tavro {

// The operations on the window "main"; `exists` says whether it was found.
struct WindowOps {
  std::function<bool()> exists;
  std::function<Result<void>()> show;
  std::function<Result<void>()> hide;
  std::function<Result<void>()> center;
  std::function<Result<void>()> set_focus;
  std::function<Result<void>(Point)> set_position;
  std::function<Result<std::pair<double, double>>()> outer_size;  // physical pixels
  std::function<Result<Rect>()> current_monitor;                  // physical pixels
  std::function<Result<bool>()> is_visible;
  std::function<Result<bool>()> is_focused;
};

// Centres the window on its monitor, shows it and gives it focus.
void show_main_window(const WindowOps& window);
// "--show" at start: centred and shown, without focus.
void show_main_window_unfocused(const WindowOps& window);

// The global shortcut: on press, hides a visible focused window, else shows
// it; releases are ignored.
void on_shortcut(const WindowOps& window, bool pressed);

struct TrayClick {
  bool is_click = false;  // a click, not a move or double click
  bool left_button = false;
  bool released = false;  // the button went up
  Rect icon;
};
// A left click's release hides a visible window, else opens it next to the
// icon (place_near_tray) and focuses it; other events do nothing.
void on_tray_click(const WindowOps& window, const TrayClick& click);

}  // namespace tavro
