#pragma once
// Polling for a condition another thread brings about, shared by the test
// fixtures; each fixture picks its own default limit.

#include <chrono>
#include <functional>
#include <thread>

namespace tavro::testing_support {

// Polls `predicate` until it holds or `limit` passes; true if it held.
inline bool poll_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavro::testing_support
