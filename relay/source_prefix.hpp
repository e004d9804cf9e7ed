#pragma once

// The source a budget is kept for. One IPv6 host usually holds a whole /64
// and one site a /56, so keying IPv6 budgets by address would let one host
// pass for thousands of sources: connection caps are kept per /64 and rate
// limits per /56 (as BIND's response rate limiting groups them). IPv4 is
// kept per address, a v4-mapped IPv6 address as the IPv4 address it maps.
// Pure.

#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace tavro::relay {

// The IPv4 address, or the IPv6 address with all but its first 64 bits
// cleared.
asio::ip::address connection_source(const asio::ip::address& address);
// The same with all but the first 56 bits cleared.
asio::ip::address rate_source(const asio::ip::address& address);
// `address` as IPv4 when it is a v4-mapped IPv6 address, else unchanged.
asio::ip::address unmapped(const asio::ip::address& address);

// An address and how many of its leading bits a member shares.
struct Network {
  asio::ip::address address;
  unsigned bits = 0;
};
// "ADDRESS" (every bit) or "ADDRESS/BITS"; none when malformed or BITS is
// past the family's length.
std::optional<Network> parse_network(std::string_view text);
bool contains(const Network& network, const asio::ip::address& address);

}  // namespace tavro::relay
