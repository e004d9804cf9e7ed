#pragma once

// A limit on how many incoming transfers one device may run at once. Each
// running transfer holds a partial file open; one device offering hundreds of
// files that never arrive must not use up the process's descriptors. Offers
// beyond the limit wait, holding nothing but their stream, until a slot
// frees.

#include <asio/awaitable.hpp>

#include <memory>

#include "core/async/keyed_turns.hpp"
#include "core/base/peer_id.hpp"

namespace tavro {

// One per file receiver, made with the number of slots each sending device
// gets. Waiters keep their executor's work counted until they are served.
using PeerSlots = KeyedTurns<PeerId>;

// Holds one of a peer's slots until destroyed; releasing serves the longest
// waiter of that peer.
using PeerSlot = KeyedTurn<PeerId>;

// Waits, without blocking a thread, until `peer` has a free slot and takes
// it; first come, first served.
asio::awaitable<PeerSlot> take_peer_slot(std::shared_ptr<PeerSlots> slots, PeerId peer);

}  // namespace tavro
