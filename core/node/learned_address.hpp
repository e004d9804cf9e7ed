#pragma once

// Addresses a paired device is learned at when it reaches us from one we do
// not hold for it (it moved: a new port after a restart, a new network).
// This is this program's own design beyond the peer store's rules: the
// address a paired device's connection came from is a candidate for
// reaching it, and it is stored once a connection through it has worked.

#include <asio/ip/udp.hpp>

#include <cstddef>

#include "core/protocol/protocol.hpp"

namespace tavro {

// How many direct addresses an entry keeps: the newest learned one first,
// then those it had, so a device that moves back and forth stays reachable
// while the list cannot grow without end.
inline constexpr std::size_t max_stored_direct_addresses = 4;

SocketAddress socket_address_of(const asio::ip::udp::endpoint& endpoint);

// Whether `address` is one of `stored`'s direct addresses.
bool holds_direct_address(const NodeAddress& stored, const SocketAddress& address);

// `stored` with `learned` as its first direct address; its other addresses
// keep their order, relays and custom ones all, direct ones up to
// max_stored_direct_addresses in all.
NodeAddress with_learned_address(const NodeAddress& stored, const SocketAddress& learned);

}  // namespace tavro
