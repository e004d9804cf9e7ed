#pragma once

// Where datagrams go: incoming ones to their connection by connection ID
// (or to a new one), outgoing ones to a socket or a relay.

#include "endpoint/thread/core.hpp"

namespace tavro::net {

// One datagram from the network (a real socket or a relay).
void handle_datagram(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                     const sockaddr_storage& remote, const uint8_t* data, size_t len);
void flush_touched(EndpointCore& core);

// Sends `len` bytes as datagrams of `segment` bytes to `remote`: on the
// socket for a real address; for a relayed path's synthetic address, on the
// direct route found beneath it, else through its relay.
void send_datagrams(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                    const sockaddr_storage& remote, const uint8_t* data, size_t len, size_t segment);

}  // namespace tavro::net
