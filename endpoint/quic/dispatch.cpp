// Routing incoming datagrams to connections by connection ID; new
// connections, version negotiation and stateless resets.

#include <sodium.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "endpoint/quic/dispatch.hpp"

#include "endpoint/nat/direct_paths.hpp"
#include "endpoint/nat/mapped_address.hpp"
#include "endpoint/quic/connection.hpp"
#include "endpoint/quic/endpoint_core.hpp"
#include "endpoint/relay/hub.hpp"
#include "endpoint/relay/paths.hpp"

namespace tavro::net {
namespace {

constexpr size_t short_dcid_len = 16;
// The smallest stateless reset: a first byte, 5 unpredictable bytes, the
// 16-byte token (RFC 9000 §10.3).
constexpr size_t min_reset_size = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

void send_version_negotiation(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                              const sockaddr_storage& remote, const ngtcp2_version_cid& vc) {
  std::array<uint8_t, 256> buf;
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  randombytes_buf(&unused, 1);
  // The client's source CID becomes our destination CID and vice versa.
  auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  if (n > 0) send_datagrams(core, socket_index, local, remote, buf.data(), static_cast<size_t>(n), static_cast<size_t>(n));
}

// Tells a peer that still talks to a connection we no longer have that it is
// gone, so it stops at once instead of waiting for its idle timeout.
void send_stateless_reset(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                          const sockaddr_storage& remote, const ngtcp2_version_cid& vc, size_t received) {
  // Smaller than what came in, so two endpoints can never loop on resets,
  // and no smaller than a reset can be: a keep-alive alone is answered too.
  if (received <= min_reset_size) return;
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), core.reset_secret.data(), core.reset_secret.size(),
                                                   &dcid) != 0)
    return;
  size_t len = std::min<size_t>(received - 1, 64);
  std::array<uint8_t, 64> random;
  randombytes_buf(random.data(), random.size());
  std::array<uint8_t, 128> buf;
  auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), len, token.data(), random.data(),
                                            len - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n > 0) send_datagrams(core, socket_index, local, remote, buf.data(), static_cast<size_t>(n), static_cast<size_t>(n));
}

// A packet for no connection ID of ours may be a stateless reset: a peer
// that restarted and no longer has one of our connections with it answers
// that connection's packets with one. It carries no connection ID of ours,
// only the token at its end, which just the connections on its path can
// check. Whether one of them took it as its reset.
bool taken_as_reset(EndpointCore& core, const sockaddr_storage& local, const sockaddr_storage& remote,
                    const uint8_t* data, size_t len) {
  if (len < min_reset_size) return false;
  const auto from = endpoint_of(remote);
  std::vector<std::shared_ptr<QuicConn>> on_path;
  for (const auto& [raw, conn] : core.conns)
    if (conn->phase == QuicConn::Phase::ready && endpoint_of(conn->remote_sa) == from) on_path.push_back(conn);
  bool taken = false;
  for (const auto& conn : on_path) {
    conn_read(*conn, local, remote, data, len);
    taken = taken || conn->reset_by_peer;
  }
  return taken;
}

// A QUIC packet: to its connection by connection ID, or a new connection.
void handle_packet(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                   const sockaddr_storage& remote, const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, short_dcid_len);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(core, socket_index, local, remote, vc);
    return;
  }
  if (rv != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = core.cids.find(key); it != core.cids.end()) {
    // A relayed connection hears its peer through the relay, or from an
    // address that proved to be the peer's; a packet from elsewhere would
    // look to QUIC like a migration.
    if (is_relay_address(it->second->remote_sa) && !is_relay_address(remote)) return;
    conn_read(*it->second, local, remote, data, len);
    return;
  }
  bool long_header = data[0] & 0x80;
  if (!long_header) {
    if (!taken_as_reset(core, local, remote, data, len))
      send_stateless_reset(core, socket_index, local, remote, vc, len);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Over a limit, or closing: the handshake is ignored and the client's
  // attempt times out.
  if (!admits_handshake(core, remote)) return;
  auto conn = make_server_conn(core, socket_index, local, remote, hd);
  if (!conn) return;
  conn_read(**conn, local, remote, data, len);
}

}  // namespace

void handle_datagram(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                     const sockaddr_storage& remote, const uint8_t* data, size_t len) {
  // Relayed paths live in a range no real socket can answer for: only the
  // relays hand in datagrams from it.
  if (is_relay_address(remote) && !is_relay_address(local)) return;
  if (is_path_message({data, len})) {
    if (core.direct) take_path_message(*core.direct, socket_index, remote, {data, len});
    return;
  }
  // Binding answers share the QUIC sockets; their first two bits are zero
  // where every QUIC packet has its fixed bit set.
  if (is_binding_message({data, len})) {
    if (core.mapped && !is_relay_address(remote)) take_binding_answer(*core.mapped, endpoint_of(remote), {data, len});
    return;
  }
  // A packet from a peer's proven direct address is QUIC's as if it had come
  // through the relay: the connection keeps its one path.
  std::optional<sockaddr_storage> relay_path;
  if (core.direct && !is_relay_address(remote)) relay_path = relay_path_from(*core.direct, remote);
  if (relay_path) {
    static const sockaddr_storage relay_local = relay_local_address();
    handle_packet(core, socket_index, relay_local, *relay_path, data, len);
  } else {
    handle_packet(core, socket_index, local, remote, data, len);
  }
}

void flush_touched(EndpointCore& core) {
  auto touched = std::exchange(core.touched, {});
  for (QuicConn* c : touched) {
    if (core.conns.contains(c)) conn_progress(*c);
  }
}

void send_datagrams(EndpointCore& core, size_t index, const sockaddr_storage& local, const sockaddr_storage& remote,
                    const uint8_t* data, size_t len, size_t segment) {
  if (is_relay_address(remote)) {
    // A relayed path that found a direct route: its packets go that way,
    // and QUIC never knows.
    auto direct = core.direct ? direct_target(*core.direct, remote) : std::nullopt;
    if (!direct) {
      if (core.relays) relay_send(*core.relays, remote, data, len, segment);
      return;
    }
    if (direct->socket_index >= core.sockets.size()) return;
    auto from = sockaddr_of(core.sockets[direct->socket_index]->local);
    return send_on_socket(core, direct->socket_index, from, direct->remote, data, len, segment);
  }
  send_on_socket(core, index, local, remote, data, len, segment);
}

}  // namespace tavro::net
