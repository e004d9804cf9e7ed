// Endpoint-wide work on the network thread: handing connections to the
// acceptor, racing candidate paths on connect, and shutting down.

#include <fmt/format.h>
#ifndef _WIN32
#include <netinet/in.h>
#endif

#include <cstring>

#include "endpoint/quic/endpoint_core.hpp"

#include "endpoint/discovery/discovery.hpp"
#include "endpoint/nat/direct_paths.hpp"
#include "endpoint/nat/mapped_address.hpp"
#include "endpoint/quic/connection.hpp"
#include "endpoint/quic/dispatch.hpp"
#include "endpoint/quic/race.hpp"
#include "endpoint/relay/hub.hpp"

namespace tavro::net {
namespace {

bool same_ip(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                       sizeof(in6_addr)) == 0;
  return false;
}

}  // namespace

bool admits_handshake(const EndpointCore& core, const sockaddr_storage& remote) {
  if (core.closed || core.conns.size() >= core.config.max_connections) return false;
  size_t handshaking = 0;
  size_t from_there = 0;
  for (const auto& [p, c] : core.conns) {
    if (!c->is_server || c->phase == QuicConn::Phase::finished) continue;
    if (c->phase == QuicConn::Phase::handshaking) ++handshaking;
    if (same_ip(c->remote_sa, remote)) ++from_there;
  }
  return handshaking < core.config.max_handshakes && from_there < core.config.max_connections_per_address;
}

void report_failed_handshake(EndpointCore& core, const QuicConn& c, const NetError& error) {
  // Connections cut short by our own close are not failures of the peer's.
  if (core.closed || !core.config.on_failed_handshake) return;
  core.config.on_failed_handshake(to_string(endpoint_of(c.remote_sa)), error);
}

void hand_to_acceptor(EndpointCore& core, QuicConn& c) {
  if (core.closed) {
    conn_close(c, 0, "endpoint closed");
    return;
  }
  c.handed_out = true;
  ConnTicket ticket{c.weak_from_this(), c.info};
  if (!core.accept_waiters.empty()) {
    auto done = std::move(core.accept_waiters.front());
    core.accept_waiters.pop_front();
    done(std::optional<ConnTicket>(std::move(ticket)));
    return;
  }
  core.accept_ready.push_back(std::move(ticket));
}

void remove_conn(EndpointCore& core, QuicConn& c) {
  for (const auto& key : c.scids) {
    auto it = core.cids.find(key);
    if (it != core.cids.end() && it->second == &c) core.cids.erase(it);
  }
  c.scids.clear();
  // Destroyed later: the caller may still be inside this connection's code.
  asio::post(core.io, [&core, p = &c] {
    core.conns.erase(p);
    core.connection_count = core.conns.size();
    if (core.direct) drop_unused_paths(*core.direct);
  });
}

void close_endpoint(EndpointCore& core) {
  if (core.closed) return;
  core.closed = true;
  if (core.discovery) stop_discovery(*core.discovery);
  if (core.relays) stop_relays(*core.relays);
  if (core.mapped) stop_mapping(*core.mapped);
  if (core.direct) stop_direct_paths(*core.direct);
  for (auto& waiter : std::exchange(core.accept_waiters, {})) waiter(std::optional<ConnTicket>());
  std::vector<std::shared_ptr<QuicConn>> all;
  all.reserve(core.conns.size());
  for (auto& [p, c] : core.conns) all.push_back(c);
  for (auto& c : all) conn_close(*c, 0, "endpoint closed");
  core.accept_ready.clear();
}

void attach_quic(EndpointCore& core) {
  core.above.take_datagram = handle_datagram;
  core.above.end_batch = flush_touched;
  core.above.close = close_endpoint;
}

}  // namespace tavro::net
