#pragma once

// Which direct addresses may be told to the world: an address record
// published beyond the local network carries the relay URL and only those
// socket addresses that anyone on the internet could reach, unless the user
// chose to publish every address.

#include <vector>

#include "core/protocol/protocol.hpp"

namespace tavro {

// False for unspecified, loopback, private (RFC 1918, unique local),
// shared (100.64/10), link-local, multicast, benchmarking (198.18/15),
// documentation and reserved ranges, and for port 0.
bool is_public_address(const SocketAddress& addr);

// The addresses of `all` to publish: every relay URL, and the direct
// addresses that are public (or all of them when `include_private`).
// Custom addresses are never published: this program does not make them.
std::vector<TransportAddress> publishable_addresses(const std::vector<TransportAddress>& all, bool include_private);

}  // namespace tavro
