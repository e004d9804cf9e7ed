#include "core/transfer/progress_throttle.hpp"

namespace tavro {

bool progress_passes(ProgressThrottle& throttle, std::uint64_t done, std::uint64_t total,
                     std::chrono::steady_clock::time_point now) {
  bool due = !throttle.last_passed || now - *throttle.last_passed >= progress_interval;
  if (done != total && !due) return false;
  throttle.last_passed = now;
  return true;
}

}  // namespace tavro
