#pragma once

// What arrived lately, by key, with a value kept beside each: a bounded
// memory with which a receiver recognises an item it has already stored when
// the item comes again (its sender could not learn that it had arrived).
// Pure: the caller passes the time. Not thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>

namespace tavro {

template <class Key, class Value>
struct RecentKeys {
  using Clock = std::chrono::steady_clock;

  RecentKeys(std::size_t capacity, Clock::duration window) : capacity(capacity), window(window) {}

  // The value remembered under `key` less than `window` ago.
  std::optional<Value> find(const Key& key, Clock::time_point now) {
    forget_old(now);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    return it->second.value;
  }

  // Remembers `value` under `key` from `now` on; the oldest entry goes when
  // `capacity` is reached.
  void remember(const Key& key, Value value, Clock::time_point now) {
    forget_old(now);
    forget(key);
    while (entries.size() >= capacity && !order.empty()) {
      entries.erase(order.front().key);
      order.pop_front();
    }
    entries.insert_or_assign(key, Entry{std::move(value), now});
    order.push_back(Arrival{key, now});
  }

  void forget(const Key& key) {
    if (entries.erase(key) == 0) return;
    std::erase_if(order, [&key](const Arrival& a) { return a.key == key; });
  }

  std::size_t size() const { return entries.size(); }
  Clock::duration window_length() const { return window; }

  // Calls `visit(key, value, remembered_at)` for each entry, oldest first.
  template <class Visit>
  void each(Visit&& visit) const {
    for (const Arrival& a : order) visit(a.key, entries.at(a.key).value, a.at);
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point at;
  };
  struct Arrival {
    Key key;
    Clock::time_point at;
  };

  void forget_old(Clock::time_point now) {
    while (!order.empty() && now - order.front().at >= window) {
      entries.erase(order.front().key);
      order.pop_front();
    }
  }

  const std::size_t capacity;
  const Clock::duration window;
  std::map<Key, Entry> entries;
  std::deque<Arrival> order;  // oldest first; one per entry
};

}  // namespace tavro
