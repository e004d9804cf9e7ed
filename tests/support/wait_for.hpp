#pragma once

// Waiting for a condition another thread or process brings about, instead of
// sleeping for a guessed time.

#include <chrono>
#include <functional>
#include <thread>

namespace tavro::test {

// Polls `predicate` every 5 ms until it holds or `limit` passes; true if it
// held. Generous by default: on a busy machine a file sync behind other
// tests' large writes can take seconds, and a wait that succeeds returns at
// once. A test that expects the condition never to hold passes a short limit.
inline bool wait_for(const std::function<bool()>& predicate,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavro::test
