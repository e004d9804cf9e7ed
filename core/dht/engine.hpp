#pragma once

// libtorrent-rasterbar running only its DHT node, behind plain callbacks:
// libtorrent brings Boost.Asio, which cannot share a translation unit with
// the standalone asio the rest of the program runs on
// (core/dht/session.hpp puts coroutines on top).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tavro {

struct DhtOptions {
  // Where the node listens (UDP), libtorrent's "IP:PORT" (port 0: any).
  std::string listen = "0.0.0.0:0";
  // Nodes to join the DHT through, "host:port" each (checked by the
  // caller).
  std::vector<std::string> bootstrap;
  // A private DHT whose nodes share address ranges (a lab): libtorrent's
  // limits of one node per range in a routing table and in a search, and
  // its preference for node ids derived from public addresses, are off,
  // and the bootstrap nodes are kept as ordinary nodes, not routers.
  bool private_network = false;
};

struct DhtEngine;
using DhtKey = std::array<std::uint8_t, 32>;

// Starts the node; fails when libtorrent cannot (the text says why). It
// stops when the last reference goes.
Result<std::shared_ptr<DhtEngine>> start_dht_engine(const DhtOptions& options);

// Searches for the item under `key` and the records' salt. `on_answer` is
// called on libtorrent's thread with each newer value found (done false)
// and once more at the search's end (done true; the value none when no
// node holds one). libtorrent has checked the item's signature.
void dht_engine_get(DhtEngine& engine, const DhtKey& key,
                    std::function<void(std::optional<std::vector<std::uint8_t>> value, bool done)> on_answer);

// Stores `value` (as one bencoded string) under `key` and the records'
// salt, with `seq` and `signature`; `on_done` is called on libtorrent's
// thread with the number of nodes that took it.
void dht_engine_put(DhtEngine& engine, const DhtKey& key, std::vector<std::uint8_t> value, std::int64_t seq,
                    const std::array<std::uint8_t, 64>& signature, std::function<void(int stored_at)> on_done);

// How many nodes the node knows (its routing table); its UDP port once it
// listens.
int dht_engine_nodes(const DhtEngine& engine);
std::optional<std::uint16_t> dht_engine_port(const DhtEngine& engine);

}  // namespace tavro
