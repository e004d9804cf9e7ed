#pragma once

// Connections that have not proven a key yet (TLS, the HTTP head, Auth, or
// a lookup request): a small pool of their own, per source and in total, so
// that however many an attacker opens they never take a proven client's
// place. A new connection always gets in, and the one dropped for it is the
// oldest of the source holding the most: an attacker's many connections
// make room for each other, not for a client that opened one or two, so
// that client keeps its chance to prove itself within the handshake
// deadline as long as the pool is not shared out over more sources than it
// has places.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>

#include <asio/ip/address.hpp>

namespace tavro::relay {

struct Client;

struct UnprovenPool {
  struct Entry {
    Client* client;
    asio::ip::address source;
  };
  std::list<Entry> order;  // oldest first
  std::map<asio::ip::address, std::list<std::list<Entry>::iterator>> by_source;
  // Sources by how many they hold, the most last.
  std::set<std::pair<size_t, asio::ip::address>> by_count;
};

// Where a client sits in the pool, for leaving it.
struct PoolPlace {
  std::list<UnprovenPool::Entry>::iterator in_order;
  std::list<std::list<UnprovenPool::Entry>::iterator>::iterator in_source;
};

PoolPlace join_pool(UnprovenPool& pool, Client* client, const asio::ip::address& source);
void leave_pool(UnprovenPool& pool, const PoolPlace& place);
// The connection to drop so that one more from `source` fits the pool's
// limits: the oldest from `source` when it holds `per_source`; when the pool
// holds `total`, the oldest of the source holding the most (the oldest of
// all when no source holds more than one); none when it fits as it is.
std::optional<Client*> to_drop_for(const UnprovenPool& pool, const asio::ip::address& source, size_t per_source,
                                   size_t total);

}  // namespace tavro::relay
