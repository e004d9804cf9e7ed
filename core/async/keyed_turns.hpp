#pragma once

// Turns to work on something named by a key: up to a fixed number of holders
// of one key at once, later takers waiting, first come, first served, without
// blocking a thread. Takers of different keys never wait for each other.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavro {

// Shared by everyone taking turns of its keys. The mutex is held only to look
// up or update the table, never while a holder works or a waiter resumes.
template <class Key>
struct KeyedTurns {
  explicit KeyedTurns(std::size_t per_key) : per_key(per_key) {}

  // Calls `resume` once the caller holds a turn of `key`: at once when one is
  // free, else from the give_back that hands it over.
  void take(const Key& key, std::move_only_function<void()> resume) {
    std::unique_lock guard(mutex);
    auto& entry = keys[key];
    if (entry.held >= per_key) {
      entry.waiting.push_back(std::move(resume));
      return;
    }
    ++entry.held;
    guard.unlock();
    resume();
  }

  // Ends one held turn of `key`; the longest waiter of that key gets it.
  void give_back(const Key& key) {
    std::move_only_function<void()> next;
    {
      std::lock_guard guard(mutex);
      auto entry = keys.find(key);
      if (!entry->second.waiting.empty()) {
        next = std::move(entry->second.waiting.front());
        entry->second.waiting.pop_front();
      } else if (--entry->second.held == 0) {
        keys.erase(entry);
      }
    }
    if (next) next();
  }

  // Whether no turn of any key is held.
  bool idle() const {
    std::lock_guard guard(mutex);
    return keys.empty();
  }

 private:
  struct Entry {
    std::size_t held = 0;
    std::deque<std::move_only_function<void()>> waiting;
  };
  const std::size_t per_key;
  mutable std::mutex mutex;
  std::map<Key, Entry> keys;  // present while a turn of the key is held
};

// Holds one turn of `key` until destroyed, moved from or released.
// Default-constructed it holds nothing.
template <class Key>
struct KeyedTurn {
  std::shared_ptr<KeyedTurns<Key>> turns;
  Key key{};

  KeyedTurn() = default;
  KeyedTurn(std::shared_ptr<KeyedTurns<Key>> turns, Key key) : turns(std::move(turns)), key(std::move(key)) {}
  KeyedTurn(KeyedTurn&& other) noexcept = default;
  KeyedTurn& operator=(KeyedTurn&& other) noexcept {
    if (this != &other) {
      release();
      turns = std::move(other.turns);
      key = std::move(other.key);
    }
    return *this;
  }
  KeyedTurn(const KeyedTurn&) = delete;
  KeyedTurn& operator=(const KeyedTurn&) = delete;
  ~KeyedTurn() { release(); }

  void release() {
    if (auto held = std::move(turns)) held->give_back(key);
  }
};

// Waits until a turn of `key` is free and takes it. The wait resumes on the
// caller's own executor through post, never inside the call that freed the
// turn, and keeps that executor's work counted, so its context must outlive
// the wait. Never fails and cannot be cancelled: it ends when a holder ends
// its turn.
template <class Key>
asio::awaitable<KeyedTurn<Key>> take_turn(std::shared_ptr<KeyedTurns<Key>> turns, Key key) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&turns, &key](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        turns->take(key, [handler = std::move(handler), work]() mutable { asio::post(work, std::move(handler)); });
      },
      asio::use_awaitable);
  co_return KeyedTurn<Key>(std::move(turns), std::move(key));
}

}  // namespace tavro
