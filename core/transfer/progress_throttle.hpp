#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavro {

inline constexpr std::chrono::milliseconds progress_interval{100};

// One per transfer, on either side: at most one progress event every
// `progress_interval`, except that the first offer and the final one (done
// equal to total) always pass. Needs no lock: one transfer owns it.
struct ProgressThrottle {
  // When an offer last passed; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last_passed;
};

// Whether the progress (done, total) offered at `now` is to be raised; a
// passing offer restarts the interval.
bool progress_passes(ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total,
                     std::chrono::steady_clock::time_point now);

}  // namespace tavro
