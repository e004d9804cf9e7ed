#pragma once

// Received links open in the browser through one queue at a limited rate, so
// a device sending links as fast as it can starts a handful of browser
// launches, not one per link. A link that finds the queue full is not opened
// (it is still filed in the inbox); the log says so once per flood.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.hpp"

namespace tavro {

using OpenLink = std::function<Result<void>(const std::string& url)>;

struct LinkQueueLimits {
  std::size_t burst = 4;                 // opened at once after a quiet spell
  std::chrono::milliseconds spacing{1000};  // then one per this much time
  std::size_t queued = 16;               // waiting their turn; more are not opened
};

struct LinkQueue : std::enable_shared_from_this<LinkQueue> {
  LinkQueue(asio::any_io_executor executor, LinkQueueLimits limits = {})
      : exec(std::move(executor)), limits(limits), tokens(static_cast<double>(limits.burst)) {}

  // Opens `url` with `open` now, or later in turn; false when the queue is
  // full and the link will not be opened. A launch error is dropped.
  bool offer(std::string url, OpenLink open);

 private:
  struct Waiting {
    std::string url;
    OpenLink open;
  };
  using Clock = std::chrono::steady_clock;
  void refill(Clock::time_point now);
  void schedule_next();

  asio::any_io_executor exec;
  LinkQueueLimits limits;
  std::mutex lock;
  double tokens;
  Clock::time_point refilled = Clock::now();
  std::deque<Waiting> waiting;
  bool scheduled = false;  // a turn is arranged for the oldest waiting link
  bool told = false;  // the full queue was logged since it last emptied
};

}  // namespace tavro
