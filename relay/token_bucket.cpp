/*
 * Refills by elapsed time up to the burst, then charges; debt becomes the wait: 500 held at rate
 * 1000, taking 1500 means one second.
 */
#include "relay/token_bucket.hpp"

#include <algorithm>

namespace tavro::relay {

TokenBucket::Clock::duration TokenBucket::take(uint64_t bytes, Clock::time_point now) {
  if (now > last) {
    tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
    last = now;
  }
  tokens -= double(bytes);
  if (tokens >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens / rate));
}

}  // namespace tavro::relay
