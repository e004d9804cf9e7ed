#pragma once

// Local discovery by multicast DNS service discovery (RFC 6762/6763) over
// 224.0.0.251 and ff02::fb, port 5353, written directly on UDP sockets shared
// with any other responder on the machine. The endpoint is announced as the instance
// "<base32 id>._<service>._udp.local" with SRV (its port), TXT (its id in hex)
// and A records for its addresses; answers from other endpoints of the same
// service are kept, so `connect` can try them for an id.
// Lives on the network thread, except `start_discovery`, which opens the
// socket on the caller's thread (so it joins the caller's network namespace).

#include <memory>
#include <vector>

#include "endpoint/thread/core.hpp"

namespace tavro::net {


// None when discovery is off (switched off, no service name, or bound to a
// loopback address). Fails with io_error when the socket cannot be opened.
NetResult<DiscoveryHandle> open_discovery(EndpointCore& core);
// Starts announcing, answering and listening; on the network thread.
void start_discovery(Discovery& d);
// Says goodbye (records with TTL 0) and stops; on the network thread.
void stop_discovery(Discovery& d);

std::vector<asio::ip::udp::endpoint> discovered_addresses(Discovery& d, const NodeId& id);
// What this endpoint says of itself beside its id (TXT strings); a change is
// announced at once.
void set_announced_text(Discovery& d, std::vector<std::string> text);
// Asks the network for `id`'s addresses now.
void query_for(Discovery& d, const NodeId& id);

std::string base32_id(const NodeId& id);

}  // namespace tavro::net
