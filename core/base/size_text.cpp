#include "core/base/size_text.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tavro {

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> units = {"KB", "MB", "GB", "TB"};
  std::uint64_t divisor = 1000;
  std::size_t unit = 0;
  while (unit + 1 < units.size() && bytes / divisor >= 1000) {
    divisor *= 1000;
    ++unit;
  }
  // Integer arithmetic, so a half rounds up exactly as the page rounds it,
  // whatever binary fractions would make of it.
  const std::uint64_t whole = bytes / divisor;
  const std::uint64_t rest = bytes % divisor;
  if (whole < 10) {
    const std::uint64_t tenths = whole * 10 + (rest * 20 + divisor) / (2 * divisor);
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, units[unit]);
  }
  return fmt::format("{} {}", whole + (rest * 2 >= divisor ? 1 : 0), units[unit]);
}

}  // namespace tavro
