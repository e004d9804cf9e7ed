#pragma once

// A broadcast channel: every subscriber sees every value sent after it
// subscribed, each at its own pace. Sending never waits. Each subscriber has
// its own queue of `capacity` values; past that, it loses its oldest value
// that may be lost (all of them, unless a `must_keep` test says otherwise)
// and is told how many it missed. Values that must be kept are never dropped.
// A value is released as soon as every subscriber has read it.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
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
  using MustKeep = bool (*)(const T&);

  explicit Broadcast(std::size_t capacity, MustKeep must_keep = nullptr) : capacity(capacity), must_keep(must_keep) {}

  // One subscriber's unread values; guarded by the channel's lock.
  struct Queue {
    std::deque<std::shared_ptr<const T>> values;
    std::uint64_t missed = 0;
    std::shared_ptr<Wakeup> wakeup;
  };

  void send(T value) {
    // Shared by every queue, so a large value is held once.
    auto shared = std::make_shared<const T>(std::move(value));
    std::vector<std::shared_ptr<Wakeup>> to_wake;
    {
      std::lock_guard guard(lock);
      std::erase_if(queues, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
      for (auto& weak : queues) {
        auto queue = weak.lock();
        if (!queue) continue;
        queue->values.push_back(shared);
        if (queue->values.size() > capacity) drop_oldest_droppable(*queue);
        to_wake.push_back(queue->wakeup);
      }
    }
    // A full wake-up channel already holds a pending wake-up; that is enough.
    for (auto& w : to_wake) w->try_send(asio::error_code{}, true);
  }

  struct Subscription {
    std::shared_ptr<Broadcast> channel;
    std::shared_ptr<Queue> queue;

    // The next value, or how many were lost since the last receive.
    asio::awaitable<std::variant<T, Lagged>> receive() {
      for (;;) {
        if (auto next = try_receive()) co_return std::move(*next);
        co_await queue->wakeup->async_receive(asio::use_awaitable);
      }
    }

    // A value if one is ready now, without waiting.
    std::optional<std::variant<T, Lagged>> try_receive() {
      std::shared_ptr<const T> value;
      {
        std::lock_guard guard(channel->lock);
        if (queue->missed > 0) {
          Lagged lagged{queue->missed};
          queue->missed = 0;
          return lagged;
        }
        if (queue->values.empty()) return std::nullopt;
        value = std::move(queue->values.front());
        queue->values.pop_front();
      }
      return std::variant<T, Lagged>(std::in_place_index<0>, *value);
    }
  };

  // `executor` runs the subscriber's waits.
  static Subscription subscribe(const std::shared_ptr<Broadcast>& channel, const asio::any_io_executor& executor) {
    auto queue = std::make_shared<Queue>();
    queue->wakeup = std::make_shared<Wakeup>(executor, 1);
    std::lock_guard guard(channel->lock);
    channel->queues.push_back(queue);
    return Subscription{channel, queue};
  }

 private:
  void drop_oldest_droppable(Queue& queue) {
    auto& values = queue.values;
    auto it = must_keep ? std::find_if(values.begin(), values.end(), [this](const auto& v) { return !must_keep(*v); })
                        : values.begin();
    if (it == values.end()) return;
    values.erase(it);
    ++queue.missed;
  }

  std::size_t capacity;
  MustKeep must_keep;
  std::mutex lock;
  std::vector<std::weak_ptr<Queue>> queues;
};

}  // namespace tavro
