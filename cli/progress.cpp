#include "cli/progress.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/base/size_text.hpp"

namespace tavro::cli {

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
  std::string line = fmt::format("{}  {} / {}  {}%", name, size_text(bytes), size_text(size), percent);
  if (rate && *rate > 0) {
    auto left = static_cast<std::uint64_t>(std::ceil(static_cast<double>(size > bytes ? size - bytes : 0) / *rate));
    line += fmt::format("  {}/s  {}:{:02} left", size_text(static_cast<std::uint64_t>(std::llround(*rate))), left / 60,
                        left % 60);
  }
  return line;
}

}  // namespace tavro::cli
