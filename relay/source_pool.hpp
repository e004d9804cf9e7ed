#pragma once

// Connections that have not earned their place yet (a relay connection
// before its key is proven, a DNS connection), kept per source and in all,
// so that however many an attacker opens they never lock others out. A new
// connection always gets in, and the one dropped for it is the oldest of
// the source holding the most: an attacker's many connections make room for
// each other, not for someone who opened one or two, so that one keeps its
// chance to finish within its deadline as long as the pool is not shared
// out over more sources than it has places. Pure bookkeeping: the caller
// ends what it is told to drop.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <asio/ip/address.hpp>

namespace tavro::relay {

template <class T>
struct SourcePool {
  struct Entry {
    T* held;
    asio::ip::address source;
  };
  std::list<Entry> order;  // oldest first
  std::map<asio::ip::address, std::list<typename std::list<Entry>::iterator>> by_source;
  // Sources by how many they hold, the most last.
  std::set<std::pair<size_t, asio::ip::address>> by_count;

  // Where one member sits, for leaving.
  struct Place {
    typename std::list<Entry>::iterator in_order;
    typename std::list<typename std::list<Entry>::iterator>::iterator in_source;
  };

  Place join(T* held, const asio::ip::address& source) {
    auto in_order = order.insert(order.end(), {held, source});
    auto& mine = by_source[source];
    if (!mine.empty()) by_count.erase({mine.size(), source});
    auto in_source = mine.insert(mine.end(), in_order);
    by_count.emplace(mine.size(), source);
    return {in_order, in_source};
  }

  void leave(const Place& place) {
    auto source = place.in_order->source;
    auto it = by_source.find(source);
    by_count.erase({it->second.size(), source});
    it->second.erase(place.in_source);
    if (it->second.empty()) {
      by_source.erase(it);
    } else {
      by_count.emplace(it->second.size(), source);
    }
    order.erase(place.in_order);
  }

  // The member to drop so that one more from `source` fits: the oldest from
  // `source` when it holds `per_source`; when the pool holds `total`, the
  // oldest of the source holding the most (the oldest of all when no source
  // holds more than one); none when it fits as it is.
  std::optional<T*> to_drop_for(const asio::ip::address& source, size_t per_source, size_t total) const {
    if (auto it = by_source.find(source); it != by_source.end() && it->second.size() >= per_source) {
      return it->second.front()->held;
    }
    if (order.empty() || order.size() < total) return std::nullopt;
    const auto& [most, greediest] = *by_count.rbegin();
    if (most <= 1) return order.front().held;
    return by_source.at(greediest).front()->held;
  }
};

}  // namespace tavro::relay
