/*
 * Turns raw byte counts into the text of a progress line, with an average rate measured from the
 * first sample and a time left derived from it.
 */
#include "cli/progress.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace tavro::cli {

// Divides by 1024 until the value is below it or TiB is reached: 1536 gives "1.5 KiB".
std::string human_bytes(double bytes) {
  static constexpr std::array<const char*, 5> units = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < units.size()) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::optional<double> ProgressClock::rate(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  if (!first_time) {
    first_time = now;
    first_bytes = bytes;
    return std::nullopt;
  }
  double seconds = std::chrono::duration<double>(now - *first_time).count();
  // A count below the first sample gives no rate, as the unsigned subtraction would wrap.
  if (seconds <= 0 || bytes < first_bytes) return std::nullopt;
  return static_cast<double>(bytes - first_bytes) / seconds;
}

std::string progress_line(const std::string& name, std::uint64_t bytes, std::uint64_t size,
                          std::optional<double> rate) {
  unsigned percent = size == 0 ? 100 : static_cast<unsigned>(std::min<std::uint64_t>(100, bytes * 100 / size));
  std::string line = fmt::format("{}  {} / {}  {}%", name, human_bytes(static_cast<double>(bytes)),
                                 human_bytes(static_cast<double>(size)), percent);
  if (rate && *rate > 0) {
    // Rounded up to whole seconds: 130 bytes left at 2 per second is 65, shown as 1:05.
    auto left = static_cast<std::uint64_t>(std::ceil(static_cast<double>(size > bytes ? size - bytes : 0) / *rate));
    line += fmt::format("  {}/s  {}:{:02} left", human_bytes(*rate), left / 60, left % 60);
  }
  return line;
}

}  // namespace tavro::cli
