// One QUIC connection on the network thread: creation, ngtcp2 callbacks,
// reading packets, writing packets, timers and closing.

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

#include <asio/post.hpp>

#include <fmt/format.h>

#include "endpoint/nat/direct_paths.hpp"
#include "endpoint/quic/connection.hpp"
#include "endpoint/quic/dispatch.hpp"
#include "endpoint/quic/endpoint_core.hpp"
#include "endpoint/relay/hub.hpp"
#include "endpoint/relay/paths.hpp"

namespace tavro::net {
namespace {

constexpr size_t cid_len = 16;
// At most this many packets go out per write pass; it is also the largest GSO
// batch the kernel accepts.
constexpr size_t max_batch = 64;

QuicConn& of(void* user_data) { return *static_cast<QuicConn*>(user_data); }

bool is_local_stream(const QuicConn& c, int64_t id) {
  // Bit 0 of a stream id says who opened it: 0 the client, 1 the server.
  return ((id & 1) == 1) == c.is_server;
}

StreamState& stream_for_callback(QuicConn& c, int64_t id) {
  if (auto s = find_stream(c, id)) return *s;
  // A peer's stream first seen through RESET_STREAM or its close: no
  // stream_open came for it, but the application still gets to accept it.
  auto s = new_stream(c, id);
  if (!is_local_stream(c, id)) c.incoming.push_back(id);
  return *s;
}

int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
  auto& c = of(user_data);
  auto& s = stream_for_callback(c, id);
  if (s.stopped_by_us) {
    s.credit_owed += len;
    return 0;
  }
  while (len > 0) {
    if (s.recv_chunks.empty() || s.recv_chunks.back().size() == s.recv_chunks.back().capacity())
      s.recv_chunks.push_back(take_chunk(c));
    auto& back = s.recv_chunks.back();
    size_t n = std::min(len, back.capacity() - back.size());
    back.insert(back.end(), data, data + n);
    data += n;
    len -= n;
    s.recv_buffered += n;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data,
                                void*) {
  auto& c = of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  if (s->acked > 0) s->peer_acked->store(true);
  while (!s->send_chunks.empty() && s->send_chunks_base + s->send_chunks.front().covers() <= s->acked) {
    auto& front = s->send_chunks.front();
    s->send_chunks_base += front.covers();
    // Lent bytes go back to their owner here, on the network thread.
    if (!front.owner) give_back_chunk(c, std::move(front.copied));
    s->send_chunks.pop_front();
  }
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
  auto& c = of(user_data);
  if (!find_stream(c, id)) {
    new_stream(c, id);
    c.incoming.push_back(id);
  }
  return 0;
}

int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user_data, void*) {
  auto& c = of(user_data);
  auto& s = stream_for_callback(c, id);
  s.closed = true;
  bool has_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  if (!s.send_error && !everything_acknowledged(s)) {
    // ngtcp2 has no callback for the peer's STOP_SENDING: it answers with
    // RESET_STREAM itself, and the code shows up only here.
    s.send_error = stopped_by_peer_error(has_code ? code : 0);
  }
  if (!s.recv_error && !s.fin_received && !s.stopped_by_us) s.recv_error = reset_by_peer_error(has_code ? code : 0);
  s.send_done = true;
  if (!is_local_stream(c, id)) ++c.remote_streams_closed;
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data, void*) {
  auto& s = stream_for_callback(of(user_data), id);
  if (s.stopped_by_us || s.recv_error) return 0;
  // What was delivered but not read is dropped; its connection credit is
  // returned when the streams are served next.
  s.credit_owed += s.recv_buffered;
  s.recv_chunks.clear();
  s.recv_front_used = 0;
  s.recv_buffered = 0;
  s.recv_error = reset_by_peer_error(code);
  return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  of(user_data).streams_unblocked = true;
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  auto& c = of(user_data);
  if (auto s = find_stream(c, id)) {
    s->send_blocked = false;
    queue_for_send(c, *s);
  }
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  of(user_data).handshake_completed = true;
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  of(user_data).handshake_confirmed = true;
  return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  of(user_data).reset_by_peer = true;
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret.data(), c.core->reset_secret.size(),
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid(c, cid->data, cid->datalen);
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = of(user_data);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c.core->cids.erase(key);
  std::erase(c.scids, key);
  return 0;
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.recv_stateless_reset = on_recv_stateless_reset;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  return cb;
}

ngtcp2_settings make_settings(const EndpointConfig& config) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Fixed windows: auto-tuning was slower on the links we measured.
  s.max_window = config.connection_window;
  s.max_stream_window = config.stream_window;
  s.ack_thresh = config.ack_threshold;
  s.handshake_timeout = static_cast<ngtcp2_duration>(config.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  return s;
}

ngtcp2_transport_params make_params(const EndpointConfig& config) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = config.stream_window;
  p.initial_max_stream_data_bidi_remote = config.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = config.connection_window;
  p.initial_max_streams_bidi = config.max_streams_per_connection;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(config.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  return p;
}

socklen_t sa_len(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void set_path(QuicConn& c) {
  c.path.local = {reinterpret_cast<sockaddr*>(&c.local_sa), sa_len(c.local_sa)};
  c.path.remote = {reinterpret_cast<sockaddr*>(&c.remote_sa), sa_len(c.remote_sa)};
  c.path.user_data = nullptr;
}

void finish_setup(QuicConn& c) {
  c.link.ref.get_conn = conn_of_ref;
  c.link.ref.user_data = &c;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  if (c.core->config.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        c.conn, static_cast<ngtcp2_duration>(c.core->config.idle_timeout.count()) * NGTCP2_MILLISECONDS / 3);
  }
}

void arm_timer(QuicConn& c);

void on_expiry(QuicConn& c) {
  if (c.phase == QuicConn::Phase::finished) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now_ns());
  // Over a relay, say which, and what became of it.
  auto where = [&c]() -> std::string {
    if (!c.info->relayed || !c.core->relays) return "";
    return " (" + describe_relay_path(*c.core->relays, c.remote_sa) + ")";
  };
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    conn_fail(c, NetError{NetErrorKind::timed_out, std::nullopt, "connection timed out while idle" + where()},
              std::nullopt);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    conn_fail(c, NetError{NetErrorKind::timed_out, std::nullopt, "handshake timed out" + where()}, std::nullopt);
    return;
  }
  if (rv != 0) {
    conn_fail(c, NetError{NetErrorKind::connection_lost, std::nullopt, std::string("connection failed: ") + ngtcp2_strerror(rv)},
              std::nullopt);
    return;
  }
  conn_progress(c);
}

void arm_timer(QuicConn& c) {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  // A wait already armed for an earlier time stays: it wakes the connection
  // a little early, and the expiry is armed again then. Moving the timer on
  // every packet batch costs a system call each time (timerfd_settime),
  // once per batch in a transfer.
  if (expiry >= c.armed_expiry) return;
  ngtcp2_tstamp now = now_ns();
  if (expiry <= now) {
    // Due already: run it after what is queued on the thread instead of
    // through the timer, which costs two system calls (arm, then re-arm
    // once it fired). A wait armed for later stays.
    if (c.expiry_posted) return;
    c.expiry_posted = true;
    asio::post(c.core->io, [weak = c.weak_from_this()] {
      if (auto conn = weak.lock()) {
        conn->expiry_posted = false;
        on_expiry(*conn);
      }
    });
    return;
  }
  c.armed_expiry = expiry;
  c.timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  c.timer.async_wait([weak = c.weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) {
      conn->armed_expiry = UINT64_MAX;
      on_expiry(*conn);
    }
  });
}

// Sends a CONNECTION_CLOSE carrying `ccerr`, if the connection can still send.
void send_close(QuicConn& c, const ngtcp2_ccerr& ccerr) {
  if (ngtcp2_conn_in_closing_period(c.conn) || ngtcp2_conn_in_draining_period(c.conn)) return;
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ns());
  if (n > 0)
    send_datagrams(*c.core, c.socket_index, c.local_sa, c.remote_sa, buf.data(), static_cast<size_t>(n),
                   static_cast<size_t>(n));
}

std::string tls_alert_text(uint64_t code) {
  uint64_t alert = code - NGTCP2_CRYPTO_ERROR;
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS alert {} ({})", alert, name ? name : "unknown");
}

// The peer closed the connection: say how.
void peer_closed(QuicConn& c) {
  const ngtcp2_ccerr& cc = *ngtcp2_conn_get_ccerr(c.conn);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  bool application = cc.type == NGTCP2_CCERR_TYPE_APPLICATION;
  CloseInfo info{true, application, cc.error_code, reason};
  if (c.reset_by_peer) {
    conn_fail(c,
              NetError{NetErrorKind::connection_lost, std::nullopt,
                       "the peer no longer has this connection (it answered with a stateless reset)"},
              info);
  } else if (application) {
    conn_fail(c,
              NetError{NetErrorKind::closed_by_peer, cc.error_code,
                       fmt::format("connection closed by peer with code {}{}{}", cc.error_code,
                                   reason.empty() ? "" : ": ", reason)},
              info);
  } else if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code < NGTCP2_CRYPTO_ERROR + 0x100) {
    conn_fail(c, NetError{NetErrorKind::refused, std::nullopt, "the peer refused the handshake: " + tls_alert_text(cc.error_code)},
              info);
  } else if (cc.error_code == NGTCP2_NO_ERROR && !reason.empty()) {
    conn_fail(c, NetError{NetErrorKind::closed_by_peer, std::nullopt, "connection closed by peer: " + reason}, info);
  } else {
    conn_fail(c,
              NetError{c.phase == QuicConn::Phase::handshaking ? NetErrorKind::refused : NetErrorKind::connection_lost,
                       std::nullopt, fmt::format("connection closed by peer with transport error 0x{:x}", cc.error_code)},
              info);
  }
}

// This side's own protocol or TLS failure: tell the peer, then give up.
void local_failure(QuicConn& c, int rv) {
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
  }
  send_close(c, cc);
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::string why = c.link.failure.empty() ? std::string("TLS handshake failed: ") +
                                                   tls_alert_text(NGTCP2_CRYPTO_ERROR + ngtcp2_conn_get_tls_alert(c.conn))
                                             : c.link.failure;
    conn_fail(c, NetError{NetErrorKind::refused, std::nullopt, why}, std::nullopt);
  } else {
    conn_fail(c, NetError{NetErrorKind::connection_lost, std::nullopt, std::string("connection failed: ") + ngtcp2_strerror(rv)},
              std::nullopt);
  }
}

// Packs stream data and control frames into packets and sends them, in GSO
// batches of equal-sized datagrams where the socket supports it.
void write_out(QuicConn& c) {
  auto& core = *c.core;
  size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  size_t max_pkts = std::clamp<size_t>(quantum / max_pkt, 1, max_batch);
  const auto& sock = *core.sockets[c.socket_index];
  size_t batch_limit = sock.gso && !core.faults.config.any() ? std::min<size_t>(max_batch, 65000 / max_pkt) : 1;
  static thread_local std::vector<uint8_t> buf(max_batch * 1500 + 1500);
  if (buf.size() < max_batch * max_pkt) buf.resize(max_batch * max_pkt);

  size_t used = 0, segment = 0, in_batch = 0, total = 0;
  auto flush = [&] {
    if (used) send_datagrams(core, c.socket_index, c.local_sa, c.remote_sa, buf.data(), used, segment);
    used = segment = in_batch = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ns();

  while (total < max_pkts) {
    std::shared_ptr<StreamState> s;
    while (!c.send_queue.empty()) {
      s = find_stream(c, c.send_queue.front());
      if (s && !s->send_done && !s->send_blocked && (s->sent < s->queued || (s->fin_queued && !s->fin_sent))) break;
      if (s) s->in_send_queue = false;
      c.send_queue.pop_front();
      s.reset();
    }
    std::array<ngtcp2_vec, 16> vecs;
    size_t nvec = 0;
    bool fin = false;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->sent;
      uint64_t base = s->send_chunks_base;
      for (auto& chunk : s->send_chunks) {
        if (nvec == vecs.size()) break;
        auto bytes = chunk.bytes();
        uint64_t end = base + bytes.size();
        if (off < end) {
          vecs[nvec++] = {const_cast<uint8_t*>(bytes.data()) + (off - base), static_cast<size_t>(end - off)};
          off = end;
        }
        base += chunk.covers();
        if (chunk.open && bytes.size() < chunk.covers()) break;
      }
      fin = s->fin_queued && off == s->queued;
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize written = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data() + used, max_pkt, &written, flags, sid,
                                       vecs.data(), nvec, ts);
    if (s && written >= 0) {
      s->sent += static_cast<uint64_t>(written);
      if (fin && s->sent == s->queued) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->send_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped the stream (STOP_SENDING); its code arrives with
        // the stream's close.
        s->send_done = true;
        continue;
      }
      flush();
      local_failure(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    if (in_batch > 0 && static_cast<size_t>(n) > segment) {
      // A larger packet cannot follow a smaller one in a GSO batch; it cannot
      // happen in practice since every packet but the last is full size.
      std::vector<uint8_t> tail(buf.data() + used, buf.data() + used + n);
      flush();
      std::memcpy(buf.data(), tail.data(), tail.size());
    }
    if (in_batch == 0) segment = static_cast<size_t>(n);
    used += static_cast<size_t>(n);
    ++in_batch;
    ++total;
    if (static_cast<size_t>(n) < segment || in_batch >= batch_limit) flush();
  }
  flush();
  // No pacing during the handshake: with no RTT sample yet ngtcp2 would pace
  // the first flights at the 333 ms initial-RTT guess, ~25 ms per packet.
  if (core.config.pacing && ngtcp2_conn_get_handshake_completed(c.conn)) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

}  // namespace

QuicConn::~QuicConn() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void register_cid(QuicConn& c, const uint8_t* data, size_t len) {
  std::string key(reinterpret_cast<const char*>(data), len);
  c.core->cids[key] = &c;
  c.scids.push_back(std::move(key));
}

NetResult<std::shared_ptr<QuicConn>> make_client_conn(EndpointCore& core, size_t socket_index,
                                                      const asio::ip::udp::endpoint& remote, const NodeId& expected,
                                                      const std::string& alpn) {
  auto c = std::make_shared<QuicConn>(core.io);
  c->core = &core;
  c->is_server = false;
  c->socket_index = socket_index;
  c->link.expected_peer = expected;
  std::memcpy(&c->remote_sa, remote.data(), remote.size());
  // The local address is the one the kernel would pick towards `remote`, so
  // that replies arrive on the path ngtcp2 expects.
  const auto& sock = *core.sockets[socket_index];
  asio::ip::udp::endpoint local = sock.local;
  if (is_relay_address(c->remote_sa)) {
    c->local_sa = relay_local_address();
    c->info->relayed = true;
  } else if (sock.wildcard) {
    asio::ip::udp::socket probe(core.io);
    std::error_code ec;
    probe.open(remote.protocol(), ec);
    if (!ec) probe.connect(remote, ec);
    if (ec) return net_fail(NetErrorKind::unreachable, "no route to " + to_string(remote) + ": " + ec.message());
    local = asio::ip::udp::endpoint(probe.local_endpoint(ec).address(), sock.local.port());
  }
  if (!c->info->relayed) {
    std::memcpy(&c->local_sa, local.data(), local.size());
    c->info->direct_remote = remote;
  }
  set_path(*c);

  auto session = make_client_session(*core.identity, !core.config.test.client_presents_no_key, alpn, c->link);
  if (!session) return std::unexpected(session.error());
  c->tls = *session;

  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = cid_len;
  randombytes_buf(dcid.data, cid_len);
  randombytes_buf(scid.data, cid_len);
  auto callbacks = make_callbacks(false);
  auto settings = make_settings(core.config);
  auto params = make_params(core.config);
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return net_fail(NetErrorKind::io_error, std::string("cannot create a QUIC connection: ") + ngtcp2_strerror(rv));
  finish_setup(*c);
  register_cid(*c, scid.data, scid.datalen);
  core.conns[c.get()] = c;
  core.connection_count = core.conns.size();
  return c;
}

NetResult<std::shared_ptr<QuicConn>> make_server_conn(EndpointCore& core, size_t socket_index,
                                                      const sockaddr_storage& local, const sockaddr_storage& remote,
                                                      const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<QuicConn>(core.io);
  c->core = &core;
  c->is_server = true;
  c->socket_index = socket_index;
  c->local_sa = local;
  c->remote_sa = remote;
  c->info->relayed = is_relay_address(remote);
  if (!c->info->relayed) c->info->direct_remote = endpoint_of(remote);
  set_path(*c);
  auto session = make_server_session(*core.identity, core.config.alpns, c->link);
  if (!session) return std::unexpected(session.error());
  c->tls = *session;

  ngtcp2_cid scid;
  scid.datalen = cid_len;
  randombytes_buf(scid.data, cid_len);
  auto callbacks = make_callbacks(true);
  auto settings = make_settings(core.config);
  auto params = make_params(core.config);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, core.reset_secret.data(),
                                                   core.reset_secret.size(), &scid) != 0)
    return net_fail(NetErrorKind::io_error, "cannot derive a stateless reset token");
  int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->path, hd.version, &callbacks, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return net_fail(NetErrorKind::io_error, std::string("cannot create a QUIC connection: ") + ngtcp2_strerror(rv));
  finish_setup(*c);
  register_cid(*c, scid.data, scid.datalen);
  // The client's first packets are addressed to the DCID it chose.
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);
  core.conns[c.get()] = c;
  core.connection_count = core.conns.size();
  return c;
}

void conn_read(QuicConn& c, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
               size_t len) {
  if (c.phase == QuicConn::Phase::finished) return;
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local)), sa_len(local)},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote)), sa_len(remote)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ns());
  if (rv == 0) {
    c.info->last_heard.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (std::find(c.core->touched.begin(), c.core->touched.end(), &c) == c.core->touched.end())
      c.core->touched.push_back(&c);
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    peer_closed(c);
  } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    conn_fail(c, NetError{NetErrorKind::connection_lost, std::nullopt, "connection dropped"}, std::nullopt);
  } else {
    local_failure(c, rv);
  }
}

void conn_progress(QuicConn& c) {
  if (c.phase == QuicConn::Phase::finished) return;
  bool became_ready = false;
  if (c.phase == QuicConn::Phase::handshaking) {
    // The client waits for confirmation: in TLS 1.3 its handshake completes
    // before the server has checked the client's key.
    bool ready = c.is_server ? c.handshake_completed : c.handshake_confirmed;
    if (ready) {
      std::string alpn = selected_alpn(c.tls);
      if (!c.link.verified_peer || alpn.empty()) {
        local_failure(c, NGTCP2_ERR_CRYPTO);
        return;
      }
      c.info->remote_id = *c.link.verified_peer;
      c.info->alpn = alpn;
      c.phase = QuicConn::Phase::ready;
      became_ready = true;
      if (c.is_server) {
        hand_to_acceptor(*c.core, c);
      } else if (c.on_handshake) {
        auto notify = std::move(c.on_handshake);
        c.on_handshake = nullptr;
        notify({});
      }
      if (c.phase == QuicConn::Phase::finished) return;
    }
  }
  if (c.remote_streams_closed) {
    ngtcp2_conn_extend_max_streams_bidi(c.conn, c.remote_streams_closed);
    c.remote_streams_closed = 0;
  }
  service_streams(c);
  if (c.phase == QuicConn::Phase::finished) return;
  ngtcp2_conn_info stats;
  ngtcp2_conn_get_conn_info(c.conn, &stats);
  // Before its first sample ngtcp2 reports the initial guess, not a measurement.
  if (stats.min_rtt != UINT64_MAX) c.info->smoothed_rtt_ns.store(stats.smoothed_rtt, std::memory_order_relaxed);
  write_out(c);
  if (c.phase == QuicConn::Phase::finished) return;
  arm_timer(c);
  // After this flight went out, so the peer's side of the connection is
  // ready as well when our candidates reach it through the relay.
  if (became_ready && c.info->relayed && c.core->direct &&
      watch_relay_path(*c.core->direct, c.remote_sa, c.info->remote_id))
    c.info->relayed = false;
}

void conn_close(QuicConn& c, uint64_t app_code, const std::string& reason) {
  if (c.phase == QuicConn::Phase::finished) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, app_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  send_close(c, cc);
  conn_fail(c,
            NetError{NetErrorKind::closed_locally, app_code,
                     fmt::format("connection closed locally with code {}{}{}", app_code, reason.empty() ? "" : ": ",
                                 reason)},
            CloseInfo{false, true, app_code, reason});
}

void conn_fail(QuicConn& c, NetError error, std::optional<CloseInfo> close_info) {
  if (c.phase == QuicConn::Phase::finished) return;
  c.phase = QuicConn::Phase::finished;
  {
    std::lock_guard lock(c.info->mutex);
    c.info->terminal = error;
    c.info->close_info = std::move(close_info);
  }
  c.info->closed = true;
  if (c.is_server && !c.handed_out) report_failed_handshake(*c.core, c, error);
  c.timer.cancel();
  fail_streams(c, error);
  for (auto& waiter : std::exchange(c.accept_waiters, {})) waiter(std::unexpected(error));
  for (auto& waiter : std::exchange(c.open_waiters, {})) waiter(std::unexpected(error));
  if (c.on_handshake) {
    auto notify = std::move(c.on_handshake);
    c.on_handshake = nullptr;
    notify(std::unexpected(error));
  }
  remove_conn(*c.core, c);
}

ngtcp2_tstamp now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

}  // namespace tavro::net
