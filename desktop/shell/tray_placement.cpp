#include "desktop/shell/tray_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro {
namespace {

std::int32_t to_pixel(double value) {
  double rounded = std::round(value);
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(rounded)) return 0;
  return static_cast<std::int32_t>(std::clamp(rounded, lo, hi));
}

}  // namespace

Point place_near_tray(Rect icon, double w, double h, Rect monitor) {
  double x = icon.x + icon.width / 2 - w / 2;
  double left = monitor.x + 8;
  double right = monitor.x + monitor.width - w - 8;
  // std::clamp needs left <= right; a window wider than the monitor keeps
  // its left edge in view.
  x = std::max(std::min(x, right), left);
  double cy = icon.y + icon.height / 2;
  double y = cy > monitor.y + monitor.height / 2 ? cy - h - 12 : cy + 12;
  return Point{to_pixel(x), to_pixel(y)};
}

}  // namespace tavro
