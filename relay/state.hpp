#pragma once

// What the relay's connections share. Everything here is touched only on the
// relay's one io_context thread, except the metrics.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/allow_list.hpp"
#include "relay/config.hpp"
#include "relay/lookup_store.hpp"
#include "relay/metrics.hpp"
#include "relay/source_pool.hpp"
#include "relay/tls_channel.hpp"
#include "relay/token_bucket.hpp"

namespace tavro::relay {

struct Client;
struct DnsConnection;

// Keyed (SipHash, random key per relay): clients choose their keys, so they
// must not be able to choose colliding buckets.
struct KeyHash {
  std::array<uint8_t, 16> secret = random_secret();
  size_t operator()(const Key& key) const;
  static std::array<uint8_t, 16> random_secret();
};

struct RelayState {
  RelayConfig config;
  std::string name;  // the host name clients sign for
  std::shared_ptr<TlsCredentials> credentials;  // none in plain mode
  std::optional<AllowList> allow;
  Metrics metrics;

  // The authenticated connection holding each key: the newest one.
  std::unordered_map<Key, std::shared_ptr<Client>, KeyHash> by_key;
  std::unordered_set<Client*> live;
  // Proven clients per source (connection_source).
  std::map<asio::ip::address, size_t> per_address;
  SourcePool<Client> unproven;
  // Each source's (rate_source) budget of new connections.
  std::map<asio::ip::address, TokenBucket> accept_budgets;
  // Clients with frames queued, by how many bytes: the biggest is the one
  // that loses packets when all queues together reach their budget.
  std::set<std::pair<size_t, Client*>> queues_by_size;
  bool draining = false;

  // The lookup service, when on: its records and each address's request
  // budget.
  std::optional<LookupStore> lookup;
  std::map<asio::ip::address, TokenBucket> lookup_budgets;
  std::map<asio::ip::address, TokenBucket> new_key_budgets;
  // Its DNS server, when on: each source's query budget, the queries
  // refused over it (for slips), its cookie secret, and the TCP connections
  // open.
  std::map<asio::ip::address, TokenBucket> dns_budgets;
  uint64_t dns_refused = 0;
  std::array<uint8_t, 16> dns_cookie_secret = KeyHash::random_secret();
  SourcePool<DnsConnection> dns_connections;

  // Each address's budget of binding requests.
  std::map<asio::ip::address, TokenBucket> binding_budgets;
};

}  // namespace tavro::relay
