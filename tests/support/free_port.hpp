#pragma once

// Ports on 127.0.0.1 for programs a test starts with a port of its choosing.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>

namespace tavro::test {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice
// for a socket bound to port 0, which is closed again before this returns).
inline std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The same for UDP: also a port where nothing answers, once this returns.
inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace tavro::test
