#pragma once

// A bounded broadcast channel: every subscriber sees every value sent after it
// subscribed, each at its own pace. Sending never waits; a subscriber that
// falls more than `capacity` values behind loses the oldest and is told how
// many it missed.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tavro {

struct Lagged {
  std::uint64_t missed = 0;
};

template <class T>
struct Broadcast {
  using Wakeup = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  explicit Broadcast(std::size_t capacity) : capacity(capacity) {}

  void send(T value) {
    std::vector<std::shared_ptr<Wakeup>> to_wake;
    {
      std::lock_guard guard(lock);
      values.push_back(std::move(value));
      ++end_seq;
      if (values.size() > capacity) {
        values.pop_front();
        ++begin_seq;
      }
      std::erase_if(waiters, [](const std::weak_ptr<Wakeup>& w) { return w.expired(); });
      for (auto& w : waiters)
        if (auto s = w.lock()) to_wake.push_back(std::move(s));
    }
    // A full wake-up channel already holds a pending wake-up; that is enough.
    for (auto& w : to_wake) w->try_send(asio::error_code{}, true);
  }

  struct Subscription {
    std::shared_ptr<Broadcast> channel;
    std::shared_ptr<Wakeup> wakeup;
    std::uint64_t cursor = 0;

    // The next value, or how many were lost since the last receive.
    asio::awaitable<std::variant<T, Lagged>> receive() {
      for (;;) {
        {
          std::lock_guard guard(channel->lock);
          if (cursor < channel->begin_seq) {
            Lagged lagged{channel->begin_seq - cursor};
            cursor = channel->begin_seq;
            co_return lagged;
          }
          if (cursor < channel->end_seq) {
            T value = channel->values[static_cast<std::size_t>(cursor - channel->begin_seq)];
            ++cursor;
            co_return value;
          }
        }
        co_await wakeup->async_receive(asio::use_awaitable);
      }
    }

    // A value if one is ready now, without waiting.
    std::optional<std::variant<T, Lagged>> try_receive() {
      std::lock_guard guard(channel->lock);
      if (cursor < channel->begin_seq) {
        Lagged lagged{channel->begin_seq - cursor};
        cursor = channel->begin_seq;
        return lagged;
      }
      if (cursor < channel->end_seq) return channel->values[static_cast<std::size_t>(cursor++ - channel->begin_seq)];
      return std::nullopt;
    }
  };

  // `executor` runs the subscriber's waits.
  static Subscription subscribe(const std::shared_ptr<Broadcast>& channel, const asio::any_io_executor& executor) {
    auto wakeup = std::make_shared<Wakeup>(executor, 1);
    std::lock_guard guard(channel->lock);
    channel->waiters.push_back(wakeup);
    return Subscription{channel, wakeup, channel->end_seq};
  }

 private:
  std::size_t capacity;
  std::mutex lock;
  std::deque<T> values;
  std::uint64_t begin_seq = 0;  // sequence number of values.front()
  std::uint64_t end_seq = 0;    // sequence number of the next value sent
  std::vector<std::weak_ptr<Wakeup>> waiters;
};

}  // namespace tavro
