#pragma once

// Addresses that mean something only on the network they were found on:
// loopback, the private IPv4 ranges (RFC 1918), shared address space
// (RFC 6598), link-local and unique local IPv6. A device tells them, and
// probes them, only with a peer it sees on its own network.

#include <asio/ip/address.hpp>

namespace tavro::net {

bool is_local_network_address(const asio::ip::address& address);

}  // namespace tavro::net
