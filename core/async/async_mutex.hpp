#pragma once

// A mutex that a coroutine waits for without blocking its thread: the
// connection cache is held across a connection attempt.

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace tavro {

struct AsyncMutex {
  explicit AsyncMutex(const asio::any_io_executor& executor) : slot(executor, 1) {}

  struct Guard {
    AsyncMutex* owner = nullptr;
    Guard() = default;
    explicit Guard(AsyncMutex* m) : owner(m) {}
    Guard(Guard&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner) owner->unlock();
    }
  };

  // Holding the lock is holding the channel's one buffered token.
  asio::awaitable<Guard> lock() {
    co_await slot.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot.try_receive([](asio::error_code, bool) {});
  }
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot;
};

}  // namespace tavro
