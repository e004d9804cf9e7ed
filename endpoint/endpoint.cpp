#include "endpoint/endpoint.hpp"

#include <sodium.h>

#include <algorithm>
#include <future>

#include "endpoint/discovery/discovery.hpp"
#include "endpoint/nat/direct_paths.hpp"
#include "endpoint/nat/mapped_address.hpp"
#include "endpoint/quic/connection.hpp"
#include "endpoint/quic/endpoint_core.hpp"
#include "endpoint/quic/race.hpp"
#include "endpoint/relay/hub.hpp"

namespace tavro::net {

// The application's hold on a connection. The QUIC state stays on the network
// thread; this only names it.
struct ConnLink {
  std::shared_ptr<EndpointCore> core;
  std::weak_ptr<QuicConn> conn;
  std::shared_ptr<ConnInfo> info;

  // Runs on whichever thread drops the last handle, so the close is posted rather than done here.
  // The closure takes its own copy of the weak pointer because this object may be gone when it
  // runs; a connection that has already ended is skipped.
  ~ConnLink() {
    asio::post(core->io, [conn = conn] {
      if (auto c = conn.lock()) {
        c->released = true;
        conn_close(*c, 0, "");
      }
    });
  }
};

struct StreamLink {
  std::shared_ptr<ConnLink> conn;
  int64_t id;
  std::shared_ptr<const std::atomic<bool>> peer_acked;  // only for streams this side opened

  ~StreamLink() {
    asio::post(conn->core->io, [weak = conn->conn, id = id] {
      if (auto c = weak.lock()) stream_release(*c, id);
    });
  }
};

namespace {

// Stateless reset tokens (RFC 9000 §10.3) come from a secret derived from
// the device key, not drawn at random per run: after a restart the device
// still makes the tokens its previous run handed out, so a peer that keeps
// talking to a connection of that run is told at once that it is gone.
// Keyed BLAKE2b over a context string of its own keeps the secret apart
// from every other use of the key.
void derive_reset_secret(std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& device_key) {
  constexpr std::string_view context = "tavro stateless reset secret v1";
  crypto_generichash(secret.data(), secret.size(), reinterpret_cast<const unsigned char*>(context.data()),
                     context.size(), device_key.data(), device_key.size());
}

NetError closed_error(const ConnInfo& info) {
  std::lock_guard lock(info.mutex);
  if (info.terminal) return *info.terminal;
  return NetError{NetErrorKind::connection_lost, std::nullopt, "connection is closed"};
}

// Runs `fn(QuicConn&, Completion<T>)` on the network thread, or fails with
// the connection's closing error when it is gone.
template <class T, class Fn>
asio::awaitable<NetResult<T>> on_conn(const ConnLink& link, Fn fn) {
  // The weak pointer is locked on the network thread, at the moment of use, and the resulting
  // shared pointer keeps the connection alive while fn runs. info is captured strongly so the
  // closing error can still be read once the connection is gone.
  return on_network<T>(
      link.core->io, [weak = link.conn, info = link.info, fn = std::move(fn)](Completion<T> done) mutable {
        auto c = weak.lock();
        if (!c) return done(std::unexpected(closed_error(*info)));
        fn(*c, std::move(done));
      });
}

}  // namespace

int64_t Stream::id() const { return link_->id; }

bool Stream::peer_acknowledged_any() const { return !link_->peer_acked || link_->peer_acked->load(); }

asio::awaitable<NetResult<void>> Stream::write_all(std::span<const uint8_t> bytes) {
  co_return co_await on_conn<void>(*link_->conn, [id = link_->id, bytes](QuicConn& c, Completion<void> done) {
    stream_write(c, id, bytes, nullptr, std::move(done));
  });
}

asio::awaitable<NetResult<void>> Stream::write_lent(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner) {
  // Not a coroutine: g++ 12 moves a coroutine's by-value parameters bitwise
  // (see on_network), and `owner` moved so was released twice.
  return on_conn<void>(*link_->conn,
                       [id = link_->id, bytes, owner = std::move(owner)](QuicConn& c, Completion<void> done) mutable {
                         stream_write(c, id, bytes, std::move(owner), std::move(done));
                       });
}

asio::awaitable<NetResult<void>> Stream::finish() {
  co_return co_await on_conn<void>(*link_->conn, [id = link_->id](QuicConn& c, Completion<void> done) {
    stream_finish(c, id, std::move(done));
  });
}

asio::awaitable<NetResult<void>> Stream::delivered() {
  co_return co_await on_conn<void>(*link_->conn, [id = link_->id](QuicConn& c, Completion<void> done) {
    stream_delivered(c, id, std::move(done));
  });
}

asio::awaitable<NetResult<size_t>> Stream::read_some(std::span<uint8_t> into) {
  co_return co_await on_conn<size_t>(*link_->conn, [id = link_->id, into](QuicConn& c, Completion<size_t> done) {
    stream_read(c, id, into, ReadMode::some, std::move(done));
  });
}

asio::awaitable<NetResult<size_t>> Stream::read_full(std::span<uint8_t> into) {
  co_return co_await on_conn<size_t>(*link_->conn, [id = link_->id, into](QuicConn& c, Completion<size_t> done) {
    stream_read(c, id, into, ReadMode::full, std::move(done));
  });
}

asio::awaitable<NetResult<void>> Stream::read_exact(std::span<uint8_t> into) {
  auto n = co_await on_conn<size_t>(*link_->conn, [id = link_->id, into](QuicConn& c, Completion<size_t> done) {
    stream_read(c, id, into, ReadMode::exact, std::move(done));
  });
  if (!n) co_return std::unexpected(n.error());
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<std::vector<uint8_t>>> Stream::read_exact(size_t n) {
  std::vector<uint8_t> bytes(n);
  auto r = co_await read_exact(std::span<uint8_t>(bytes));
  if (!r) co_return std::unexpected(r.error());
  co_return bytes;
}

asio::awaitable<NetResult<std::vector<uint8_t>>> Stream::read_some(size_t max) {
  std::vector<uint8_t> bytes(max);
  auto n = co_await read_some(std::span<uint8_t>(bytes));
  if (!n) co_return std::unexpected(n.error());
  bytes.resize(*n);
  co_return bytes;
}

// Returns before the stream is stopped, and says nothing if the connection is already gone. reset
// works the same way.
void Stream::stop(uint64_t code) {
  asio::post(link_->conn->core->io, [weak = link_->conn->conn, id = link_->id, code] {
    if (auto c = weak.lock()) stream_stop(*c, id, code);
  });
}

void Stream::reset(uint64_t code) {
  asio::post(link_->conn->core->io, [weak = link_->conn->conn, id = link_->id, code] {
    if (auto c = weak.lock()) stream_reset(*c, id, code);
  });
}

const NodeId& Connection::remote_id() const { return link_->info->remote_id; }
const std::string& Connection::alpn() const { return link_->info->alpn; }

asio::awaitable<NetResult<Stream>> Connection::open_bi() {
  auto opened = co_await on_conn<OpenedStream>(
      *link_, [](QuicConn& c, Completion<OpenedStream> done) { stream_open(c, std::move(done)); });
  if (!opened) co_return std::unexpected(opened.error());
  co_return Stream(std::make_shared<StreamLink>(link_, opened->id, std::move(opened->peer_acked)));
}

asio::awaitable<NetResult<Stream>> Connection::accept_bi() {
  auto id = co_await on_conn<int64_t>(*link_, [](QuicConn& c, Completion<int64_t> done) { stream_accept(c, std::move(done)); });
  if (!id) co_return std::unexpected(id.error());
  co_return Stream(std::make_shared<StreamLink>(link_, *id, nullptr));
}

bool Connection::is_closed() const { return link_->info->closed; }

bool Connection::relayed() const { return link_->info->relayed; }

ConnectionWatch Connection::watch() const { return ConnectionWatch(link_->info); }

std::optional<asio::ip::udp::endpoint> Connection::remote_address() const { return link_->info->direct_remote; }

bool ConnectionWatch::is_closed() const { return info_->closed; }

bool ConnectionWatch::closed_by_peer() const {
  if (!info_->closed) return false;
  std::lock_guard lock(info_->mutex);
  return info_->close_info && info_->close_info->by_peer && info_->close_info->application;
}

std::chrono::steady_clock::duration ConnectionWatch::quiet_for() const {
  const auto heard = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(info_->last_heard.load(std::memory_order_relaxed)));
  return std::max(std::chrono::steady_clock::now() - heard, std::chrono::steady_clock::duration::zero());
}
bool ConnectionWatch::relayed() const { return info_->relayed; }

std::optional<std::chrono::microseconds> ConnectionWatch::rtt() const {
  auto ns = info_->smoothed_rtt_ns.load(std::memory_order_relaxed);
  // Zero doubles as "not measured yet". Other values are truncated to whole microseconds, so
  // 1,500,900 ns gives 1500.
  if (ns == 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ns));
}

void Connection::close(uint64_t app_code, std::string_view reason) {
  // The reason is copied into a string because the view may point at memory the caller frees
  // before the network thread gets here.
  asio::post(link_->core->io, [weak = link_->conn, app_code, reason = std::string(reason)] {
    if (auto c = weak.lock()) conn_close(*c, app_code, reason);
  });
}

std::optional<ConnectionClose> Connection::close_info() const {
  std::lock_guard lock(link_->info->mutex);
  if (!link_->info->close_info) return std::nullopt;
  const auto& ci = *link_->info->close_info;
  return ConnectionClose{ci.by_peer, ci.application, ci.code, ci.reason};
}

std::optional<NetError> Connection::close_error() const {
  std::lock_guard lock(link_->info->mutex);
  return link_->info->terminal;
}

NetResult<Endpoint> Endpoint::bind(EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>();
  auto identity = make_tls_identity(config.secret_key);
  // Relays are told who we are by a signature with the device key.
  auto seed = std::make_shared<SigningSeed>();
  seed->seed = config.secret_key;
  derive_reset_secret(core->reset_secret, config.secret_key);
  sodium_memzero(config.secret_key.data(), config.secret_key.size());
  if (!identity) return std::unexpected(identity.error());
  core->identity = std::move(*identity);
  core->faults = FaultInjector(config.test.faults);
  attach_quic(*core);
  // The key lives on only inside GnuTLS's credentials and the signing seed:
  // both copies here are wiped.
  core->config = std::move(config);
  core->direct.reset(new DirectPaths(*core, *seed));
  auto relays = make_relay_hub(*core, std::move(seed));
  if (!relays) return std::unexpected(relays.error());
  core->relays.reset(relays->release());
  core->mapped.reset(new MappedAddresses(*core, core->relays->configured));
  if (auto opened = open_sockets(*core); !opened) return std::unexpected(opened.error());
  auto discovery = open_discovery(*core);
  if (!discovery) return std::unexpected(discovery.error());
  core->discovery = std::move(*discovery);
  start_receiving(*core);
  if (core->discovery) asio::post(core->io, [core = core.get()] { start_discovery(*core->discovery); });
  asio::post(core->io, [core = core.get()] {
    start_relays(*core->relays);
    start_mapping(*core->mapped);
  });
  core->thread = std::thread([core = core.get()] {
    auto work = asio::make_work_guard(core->io);
    core->io.run();
  });
  return Endpoint(std::move(core));
}

NodeId Endpoint::id() const { return core_->identity->public_key; }

NodeAddress Endpoint::address() const {
  NodeAddress a;
  a.id = id();
  a.direct = direct_addresses(*core_);
  for (const auto& seen : public_addresses())
    if (std::find(a.direct.begin(), a.direct.end(), seen) == a.direct.end()) a.direct.push_back(seen);
  std::lock_guard lock(core_->relays->home_mutex);
  a.relay_url = core_->relays->home_url;
  return a;
}

std::vector<asio::ip::udp::endpoint> Endpoint::public_addresses() const { return mapped_addresses(*core_->mapped); }

bool Endpoint::relay_connected() const { return core_->relays->home_ready; }

uint16_t Endpoint::port() const { return core_->sockets.front()->local.port(); }

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto ticket = co_await on_network<std::optional<ConnTicket>>(
      core_->io, [core = core_.get()](Completion<std::optional<ConnTicket>> done) {
        // Connections that became ready before this call are served first, oldest first. With none
        // ready, a closed endpoint answers with an empty ticket; otherwise the completion is
        // queued for hand_to_acceptor or close_endpoint to answer.
        if (!core->accept_ready.empty()) {
          auto t = std::move(core->accept_ready.front());
          core->accept_ready.pop_front();
          return done(std::optional<ConnTicket>(std::move(t)));
        }
        if (core->closed) return done(std::optional<ConnTicket>());
        core->accept_waiters.push_back(std::move(done));
        auto* waiter = &core->accept_waiters.back();
        waiter->on_cancel([core, waiter] {
          for (auto it = core->accept_waiters.begin(); it != core->accept_waiters.end(); ++it) {
            if (&*it == waiter) {
              auto d = std::move(*it);
              core->accept_waiters.erase(it);
              d(std::optional<ConnTicket>());
              return;
            }
          }
        });
      });
  // An error from on_network and the empty ticket of a cancelled wait or a closed endpoint all
  // come out as nullopt, so the caller cannot tell them apart by the result.
  if (!ticket || !*ticket) co_return std::nullopt;
  co_return Connection(std::make_shared<ConnLink>(core_, (*ticket)->conn, (*ticket)->info));
}

asio::awaitable<NetResult<Connection>> Endpoint::connect(NodeAddress address, std::string alpn) {
  // Strings and vectors cross into the network thread behind a pointer: g++ 12
  // copies closures created inside a coroutine bitwise, which breaks them.
  auto target = std::make_shared<std::pair<NodeAddress, std::string>>(std::move(address), std::move(alpn));
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a
  // temporary twice.
  auto dial = on_network<ConnTicket>(core_->io, [core = core_.get(), target](Completion<ConnTicket> done) {
    start_connect(*core, target->first, target->second, std::move(done));
  });
  auto ticket = co_await std::move(dial);
  if (!ticket) co_return std::unexpected(ticket.error());
  // The link shares ownership of the core, so the network thread keeps running while a connection
  // handle is held, even after the Endpoint itself is gone.
  co_return Connection(std::make_shared<ConnLink>(core_, ticket->conn, ticket->info));
}

void Endpoint::close() {
  EndpointCore* core = core_.get();
  // On the network thread, posting and waiting would block the very thread that has to run the
  // close, so it is done in place.
  if (core->io.get_executor().running_in_this_thread()) return close_endpoint(*core);
  // Waits for the network thread, so every waiter the close completes has
  // been handed to its executor before the caller goes on to stop that
  // executor.
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(core->io, [core, &closed] {
    close_endpoint(*core);
    closed.set_value();
  });
  done.wait();
}

size_t Endpoint::connection_count() const { return core_->connection_count; }

size_t Endpoint::discovered_count() const { return core_->discovered; }

uint64_t Endpoint::socket_datagrams_received() const { return core_->socket_datagrams; }

std::optional<std::chrono::steady_clock::time_point> Endpoint::last_announced(const NodeId& id) const {
  std::lock_guard guard(core_->announced_lock);
  auto it = core_->announced.find(id);
  if (it == core_->announced.end()) return std::nullopt;
  return it->second.at;
}

std::vector<Announcement> Endpoint::announcements() const {
  std::vector<Announcement> out;
  std::lock_guard guard(core_->announced_lock);
  for (const auto& [id, heard] : core_->announced) out.push_back({id, heard.text, heard.at});
  return out;
}

void Endpoint::set_announced_text(std::vector<std::string> text) {
  asio::post(core_->io, [core = core_, text = std::move(text)]() mutable {
    if (core->discovery) net::set_announced_text(*core->discovery, std::move(text));
  });
}

}  // namespace tavro::net
