#pragma once

// A byte budget that refills at a steady rate up to a burst; pure, given the
// time.

#include <chrono>
#include <cstdint>

namespace tavro::relay {

struct TokenBucket {
  using Clock = std::chrono::steady_clock;

  double rate = 0;   // bytes per second
  double burst = 0;  // most bytes held
  double tokens = 0;
  Clock::time_point last{};

  TokenBucket(double rate, uint64_t burst, Clock::time_point now)
      : rate(rate), burst(double(burst)), tokens(double(burst)), last(now) {}

  // Takes `bytes` (the budget may go below zero: the frame was already read)
  // and says how long the taker must wait before the budget is back to zero.
  Clock::duration take(uint64_t bytes, Clock::time_point now);
};

}  // namespace tavro::relay
