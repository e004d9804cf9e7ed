#pragma once

// The lookup service's DNS server on its sockets: UDP, and TCP for answers
// that do not fit a datagram (RFC 7766), on the same port. Each source has
// a query budget (an IPv4 address, an IPv6 /56), and over it one query in
// dns_slip gets a truncated answer; TCP connections are capped in total and
// per source (IPv6: /64), the oldest of the source holding the most making
// room for a new one, and closed when idle, so no client makes the relay
// hold more than a fixed amount or keeps others out.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "relay/config.hpp"
#include "relay/state.hpp"

namespace tavro::relay {

// TCP connections served at once, in total and from one address.
inline constexpr size_t max_dns_connections = 64;
inline constexpr size_t max_dns_connections_per_address = 4;
// A TCP client must send each whole query within this: resolvers send at
// once, so a held connection is soon let go.
inline constexpr std::chrono::seconds dns_query_timeout{3};
// Of the queries over their source's rate, every this many is answered with
// TC (BIND's default slip).
inline constexpr uint64_t dns_slip = 2;

struct DnsSockets {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
};

// Binds UDP and TCP to `where`; with port 0, to one free port for both.
// Fails naming the address and the system's reason.
std::expected<DnsSockets, std::string> open_dns_sockets(asio::io_context& io, const HostPort& where);

// Each runs until its socket is closed.
asio::awaitable<void> serve_dns_udp(asio::ip::udp::socket& socket, std::shared_ptr<RelayState> state);
asio::awaitable<void> serve_dns_tcp(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RelayState> state);

}  // namespace tavro::relay
