#pragma once

// Moving one client's datagram to the connection that holds its destination.

#include "endpoint/relay/protocol.hpp"
#include "relay/client.hpp"

namespace tavro::relay {

// Queues `send` for its destination as a Recv stamped with the sender's key,
// or tells the sender the key is absent (at most once a second per key).
// Counts what is forwarded and what is dropped.
void forward(Client& from, const net::relay::Addressed& send);

}  // namespace tavro::relay
