#pragma once

// Endpoint-wide work on the network thread: admitting handshakes, handing
// connections to the acceptor, and closing.

#include "endpoint/thread/core.hpp"

namespace tavro::net {

// Whether a new incoming handshake from `remote` fits the endpoint's limits.
bool admits_handshake(const EndpointCore& core, const sockaddr_storage& remote);
// Tells the application of an incoming connection that ended before it was
// handed out.
void report_failed_handshake(EndpointCore& core, const QuicConn& c, const NetError& error);
void hand_to_acceptor(EndpointCore& core, QuicConn& c);
void remove_conn(EndpointCore& core, QuicConn& c);
void close_endpoint(EndpointCore& core);
// Makes `core.above` this layer's: datagrams to the dispatcher, the world's
// end to close_endpoint.
void attach_quic(EndpointCore& core);

}  // namespace tavro::net
