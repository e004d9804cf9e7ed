#include "core/transfer/peer_slots.hpp"

namespace tavro {

asio::awaitable<PeerSlot> take_peer_slot(std::shared_ptr<PeerSlots> slots, PeerId peer) {
  return take_turn(std::move(slots), peer);
}

}  // namespace tavro
