#pragma once

// What a relay is told to do: where it listens, who it is, and the limits
// that keep it alive when anyone on the internet can reach it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "relay/source_prefix.hpp"

namespace tavro::relay {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

struct Limits {
  // Bytes of Send frames one connection may pass per second, and how many it
  // may pass at once after a quiet spell.
  uint64_t rate = 16 * 1024 * 1024;
  uint64_t burst = 2 * 1024 * 1024;
  // Frames waiting to go to one client; beyond this the newest are dropped.
  size_t queue_bytes = 1024 * 1024;
  // Frames waiting for all clients together; beyond this the newest of the
  // biggest queue are dropped.
  size_t total_queue_bytes = 256 * 1024 * 1024;
  // Proven clients, in all and per source (an IPv4 address, an IPv6 /64).
  size_t max_clients = 10'000;
  size_t max_per_address = 32;
  // Connections that have not proven a key yet, in all and per source; past
  // either, the oldest of them is dropped for the new one.
  size_t max_unproven = 1024;
  size_t max_unproven_per_address = 16;
  // New connections per second one source (an IPv4 address, an IPv6 /56)
  // may open, and how many at once after a quiet spell.
  uint64_t accept_rate = 20;
  uint64_t accept_burst = 64;
  // From the TCP accept to the key being proven (or the lookup request
  // read).
  std::chrono::milliseconds handshake_timeout{5'000};
  // Pings one client may have answered per second, and at once; clients
  // ping every 15 s.
  uint64_t ping_rate = 2;
  uint64_t ping_burst = 8;
  // A client that sends nothing (not even a Ping) for this long is closed.
  std::chrono::milliseconds idle_timeout{90'000};
  // How long a closing connection may take to take its last frames.
  std::chrono::milliseconds close_timeout{5'000};
  // Binding requests per second one address may make, how many at once
  // after a quiet spell, and how many addresses' budgets are kept. A device
  // asks each relay about once a minute, more after its network changed.
  uint64_t binding_rate = 2;
  uint64_t binding_burst = 10;
  size_t binding_addresses = 100'000;
};

// The lookup service's authoritative DNS server: TXT answers for the
// records' names under one zone.
struct DnsConfig {
  HostPort listen;   // UDP and TCP on the same port
  std::string zone;  // lower case, no trailing dot
  // Queries per second one address may make, and how many at once after a
  // quiet spell. Higher than the HTTPS side's: a resolver asks for many
  // devices from one address.
  uint64_t rate = 20;
  uint64_t burst = 100;
};

// The address lookup service served beside the relay.
struct LookupConfig {
  std::filesystem::path store;  // the SQLite file holding the records
  // Requests per second one address may make, and how many at once after a
  // quiet spell.
  uint64_t rate = 2;
  uint64_t burst = 20;
  size_t max_records = 1'000'000;
  // Keys not yet in the store one source (an IPv4 address, an IPv6 /56) may
  // publish a day, and at once: a device publishes a new key once, when it
  // is set up, so a household or office never meets this, and filling the
  // store takes hundreds of thousands of sources.
  uint64_t new_keys_per_day = 20;
  // Addresses whose request budget is remembered at once.
  size_t max_addresses = 100'000;
  std::optional<DnsConfig> dns;
};

struct RelayConfig {
  HostPort listen{"0.0.0.0", 443};
  // Plain HTTP instead of TLS, for a relay behind a TLS-terminating proxy.
  bool plain = false;
  // Proxies (plain mode) whose connections carry the client's address, in
  // a PROXY v2 header or X-Forwarded-For; budgets are kept by that address.
  std::vector<Network> trusted_proxies;
  std::filesystem::path cert;  // PEM chain
  std::filesystem::path key;   // PEM private key
  // The host name clients sign for; default: the certificate's first DNS name.
  std::string name;
  std::optional<HostPort> metrics;
  std::optional<std::filesystem::path> allow;  // hex keys, one a line
  Limits limits;
  std::optional<LookupConfig> lookup;
};

}  // namespace tavro::relay
