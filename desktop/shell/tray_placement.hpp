#pragma once

// Where the pop-over window opens next to the notification-area icon.

#include <cstdint>

namespace tavro {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Horizontally centred on the icon and kept 8 pixels inside the monitor's
// left and right edges (the left edge wins when the window is too wide);
// 12 pixels above the icon's centre when it is in the lower half of the
// monitor, else 12 below. Rounded to whole pixels, clamped to 32 bits.
Point place_near_tray(Rect icon, double window_width, double window_height, Rect monitor);

}  // namespace tavro
