#pragma once

// A limit on how many incoming transfers one device may run at once. Each
// running transfer holds a partial file open; one device offering hundreds of
// files that never arrive must not use up the process's descriptors. Offers
// beyond the limit wait, holding nothing but their stream, until a slot
// frees.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/peer_id.hpp"

namespace tavro {

// One per node. The mutex is held only to look up or update the table.
// Waiters keep their executor's work counted until they are served.
struct PeerSlots {
  explicit PeerSlots(std::size_t per_peer) : per_peer(per_peer) {}

  struct Entry {
    std::size_t used = 0;
    std::deque<std::move_only_function<void()>> waiting;
  };
  const std::size_t per_peer;
  std::mutex mutex;
  std::map<PeerId, Entry> peers;  // present while a slot is used
};

// Holds one of a peer's slots until destroyed; releasing serves the longest
// waiter of that peer.
struct PeerSlot {
  std::shared_ptr<PeerSlots> slots;
  PeerId peer;

  PeerSlot() = default;
  PeerSlot(std::shared_ptr<PeerSlots> slots, PeerId peer) : slots(std::move(slots)), peer(peer) {}
  PeerSlot(PeerSlot&& other) noexcept = default;
  PeerSlot& operator=(PeerSlot&&) = delete;
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot();
};

// Waits, without blocking a thread, until `peer` has a free slot and takes
// it; first come, first served.
asio::awaitable<PeerSlot> take_peer_slot(std::shared_ptr<PeerSlots> slots, PeerId peer);

}  // namespace tavro
