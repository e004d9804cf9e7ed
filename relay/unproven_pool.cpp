#include "relay/unproven_pool.hpp"

namespace tavro::relay {

PoolPlace join_pool(UnprovenPool& pool, Client* client, const asio::ip::address& source) {
  auto in_order = pool.order.insert(pool.order.end(), {client, source});
  auto& mine = pool.by_source[source];
  if (!mine.empty()) pool.by_count.erase({mine.size(), source});
  auto in_source = mine.insert(mine.end(), in_order);
  pool.by_count.emplace(mine.size(), source);
  return {in_order, in_source};
}

void leave_pool(UnprovenPool& pool, const PoolPlace& place) {
  auto source = place.in_order->source;
  auto it = pool.by_source.find(source);
  pool.by_count.erase({it->second.size(), source});
  it->second.erase(place.in_source);
  if (it->second.empty()) {
    pool.by_source.erase(it);
  } else {
    pool.by_count.emplace(it->second.size(), source);
  }
  pool.order.erase(place.in_order);
}

std::optional<Client*> to_drop_for(const UnprovenPool& pool, const asio::ip::address& source, size_t per_source,
                                   size_t total) {
  if (auto it = pool.by_source.find(source); it != pool.by_source.end() && it->second.size() >= per_source) {
    return it->second.front()->client;
  }
  if (pool.order.empty() || pool.order.size() < total) return std::nullopt;
  const auto& [most, greediest] = *pool.by_count.rbegin();
  if (most <= 1) return pool.order.front().client;
  return pool.by_source.at(greediest).front()->client;
}

}  // namespace tavro::relay
