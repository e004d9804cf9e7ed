#pragma once

// The progress line of a transfer: bytes, percent, rate and time left.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavro::cli {

// The average rate since the first sample.
struct ProgressClock {
  std::optional<std::chrono::steady_clock::time_point> first_time;
  std::uint64_t first_bytes = 0;
  // Bytes per second, none until there are two samples apart in time.
  std::optional<double> rate(std::uint64_t bytes, std::chrono::steady_clock::time_point now);
};

// "name  3.0 MB / 10 MB  30%  1.2 MB/s  0:06 left", sizes as the window
// writes them (size_text); the rate and time left only when a rate is known.
std::string progress_line(const std::string& name, std::uint64_t bytes, std::uint64_t size,
                          std::optional<double> rate);

}  // namespace tavro::cli
