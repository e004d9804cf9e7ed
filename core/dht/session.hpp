#pragma once

// A node of the Mainline DHT (core/dht/engine.hpp: libtorrent-rasterbar,
// only its DHT) that stores and fetches BEP 44 mutable items under the salt
// of address records. libtorrent runs on threads of its own; each call
// here awaits its answer on the caller's executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dht/engine.hpp"
#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"

namespace tavro {

class DhtSession {
 public:
  // Fails when libtorrent cannot start (the text says why).
  static Result<std::shared_ptr<DhtSession>> start(const DhtOptions& options);

  // The value of the item stored under `key` and the records' salt, once
  // the DHT was searched (or, at `deadline`, the newest answer so far);
  // none when no node holds one. Fails when nothing answered in time.
  // libtorrent has checked the item's signature; the caller checks what is
  // inside.
  asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> get(asio::any_io_executor executor, PeerId key,
                                                                        std::chrono::milliseconds deadline);

  // Stores `value` (stored as one bencoded string) under `key` and the
  // records' salt with sequence number `seq` and `signature` (over
  // dht_signed_text of dht_item_value(value)). Answers how many nodes took
  // it; fails when none did or nothing answered in time.
  asio::awaitable<Result<int>> put(asio::any_io_executor executor, PeerId key, std::vector<std::uint8_t> value,
                                   std::int64_t seq, std::array<std::uint8_t, 64> signature,
                                   std::chrono::milliseconds deadline);

  // How many nodes this node knows (its routing table).
  int known_nodes() const;
  // The UDP port the node listens on, once it does.
  std::optional<std::uint16_t> port() const;

  explicit DhtSession(std::shared_ptr<DhtEngine> engine) : engine_(std::move(engine)) {}

 private:
  std::shared_ptr<DhtEngine> engine_;
};

}  // namespace tavro
