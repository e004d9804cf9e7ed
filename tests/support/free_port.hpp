#pragma once

// Ports on 127.0.0.1 for programs a test starts with a port of its choosing.
//
// The kernel hands out ports of its ephemeral range to every socket bound to
// port 0 and to every outgoing connection, and parallel tests open hundreds
// of those. A port taken from that range could be gone again before the
// program a test starts binds it, or while the test restarts that program on
// it; so these come from below the range, where only a test that asks for a
// port by number can land.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tavro::test {

namespace port_detail {

// The first port of the kernel's ephemeral range (Linux's default, where it
// cannot be read).
inline unsigned ephemeral_low() {
  unsigned low = 32768;
  unsigned high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low >> high)) low = 32768;
  return low;
}

template <typename Probe>
std::uint16_t port_below_ephemeral_range(Probe&& bindable) {
  const unsigned high = ephemeral_low();
  const unsigned low = high > 12000 ? high - 10000 : 2000;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<unsigned> port(low, high - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto p = static_cast<std::uint16_t>(port(pick));
    if (bindable(p)) return p;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace port_detail

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
inline std::uint16_t free_tcp_port() {
  return port_detail::port_below_ephemeral_range([](std::uint16_t p) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    return !ec;
  });
}

// The same for UDP: also a port where nothing answers, once this returns.
inline std::uint16_t free_udp_port() {
  return port_detail::port_below_ephemeral_range([](std::uint16_t p) {
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    asio::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), p}, ec);
    return !ec;
  });
}

}  // namespace tavro::test
