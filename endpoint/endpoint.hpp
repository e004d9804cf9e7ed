#pragma once

// A peer-to-peer QUIC endpoint. Every endpoint is known by its Ed25519 public
// key; connections are mutually authenticated by those keys inside TLS 1.3.
// All QUIC state lives on one network thread owned by the endpoint; every
// operation here may be called from any thread and, when awaited, resumes on
// the caller's own executor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "endpoint/config.hpp"
#include "endpoint/error.hpp"
#include "endpoint/node_address.hpp"

namespace tavro::net {

struct EndpointCore;
struct ConnLink;
struct StreamLink;
struct ConnInfo;

// How a connection ended: who closed it, with which code and reason.
struct ConnectionClose {
  bool by_peer = false;
  bool application = false;  // an application close; otherwise a transport error code
  uint64_t code = 0;
  std::string reason;
};

// A device heard on the local network, and what it said of itself.
struct Announcement {
  NodeId id{};
  std::vector<std::string> text;
  std::chrono::steady_clock::time_point heard;
};

// One bidirectional stream. Operations on one side (reading, or writing) must
// not overlap; reading and writing may run at the same time. Dropping the last
// handle finishes the sending side and stops the receiving side with code 0.
class Stream {
 public:
  int64_t id() const;
  // Whether the peer has acknowledged any byte written to this stream
  // (always true for a stream the peer opened). Until it has, a connection
  // that died carried nothing of the stream to the peer's application.
  bool peer_acknowledged_any() const;

  // Completes once every byte is buffered for sending; at most
  // `send_buffer` unacknowledged bytes are held per stream, and
  // `connection_send_buffer` over the connection's streams (each keeping its
  // `stream_send_reserve`), so a large write waits for the peer. Fails with
  // stopped_by_peer (code) when the peer stopped reading,
  // closed_locally after reset() or finish(), or the connection's error.
  asio::awaitable<NetResult<void>> write_all(std::span<const uint8_t> bytes);
  // Like write_all, without copying: the stream keeps `bytes` and a share
  // of `owner`, which keeps them alive and unchanged, until the peer has
  // acknowledged them (or the stream is gone), and drops that share on the
  // network thread. `owner` must be safe to release from another thread.
  asio::awaitable<NetResult<void>> write_lent(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner);
  // Closes the sending side after what was written (FIN).
  asio::awaitable<NetResult<void>> finish();
  // After finish(): completes once the peer has acknowledged every byte and
  // the end, so the time a slow path takes to drain the send buffer is
  // behind us. Fails with the sending side's error (stopped_by_peer,
  // closed_locally after reset(), the connection's), or invalid_argument
  // before finish().
  asio::awaitable<NetResult<void>> delivered();

  // Fills `into` completely. Fails with end_of_stream if the peer finished
  // first, reset_by_peer (code), or the connection's error.
  asio::awaitable<NetResult<void>> read_exact(std::span<uint8_t> into);
  asio::awaitable<NetResult<std::vector<uint8_t>>> read_exact(size_t n);
  // Reads 1..into.size() bytes; end_of_stream once everything was read.
  asio::awaitable<NetResult<size_t>> read_some(std::span<uint8_t> into);
  // Reads until `into` is full, so a large buffer is handed over once
  // instead of per arriving packet batch; with fewer bytes when the stream
  // ends or fails after some (the next read reports how it ended), or when
  // some have waited 20 ms (a slow sender's data still come steadily).
  // Fails like read_some when nothing was read. A read that is cancelled
  // loses what it had taken in.
  asio::awaitable<NetResult<size_t>> read_full(std::span<uint8_t> into);
  asio::awaitable<NetResult<std::vector<uint8_t>>> read_some(size_t max);

  // STOP_SENDING with `code`: the peer's writes fail with stopped_by_peer.
  void stop(uint64_t code);
  // RESET_STREAM with `code`: the peer's reads fail with reset_by_peer.
  void reset(uint64_t code);

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<StreamLink> link) : link_(std::move(link)) {}
  std::shared_ptr<StreamLink> link_;
};

// What can be read about a connection without holding it open, so that
// showing a connection never keeps it alive.
class ConnectionWatch {
 public:
  bool is_closed() const;
  // Whether its packets travel through a relay server now.
  bool relayed() const;
  // QUIC's smoothed round-trip time, once one was measured.
  std::optional<std::chrono::microseconds> rtt() const;
  // How long since the last packet from the peer; keep-alives make it short
  // on a connection that works, so a long silence means the peer is gone
  // well before the idle timeout says so.
  std::chrono::steady_clock::duration quiet_for() const;
  // Whether the peer's application closed it (a program that quits does).
  bool closed_by_peer() const;

 private:
  friend class Connection;
  explicit ConnectionWatch(std::shared_ptr<const ConnInfo> info) : info_(std::move(info)) {}
  std::shared_ptr<const ConnInfo> info_;
};

// An authenticated connection. Dropping the last handle (and every stream's)
// closes it with code 0.
class Connection {
 public:
  const NodeId& remote_id() const;
  const std::string& alpn() const;

  // Waits while the peer's stream limit is reached.
  asio::awaitable<NetResult<Stream>> open_bi();
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<NetResult<Stream>> accept_bi();

  bool is_closed() const;
  // Whether its packets travel through a relay server (else straight to
  // the peer's address).
  bool relayed() const;
  // The peer's address the connection began on when that was straight, not
  // through a relay: where an incoming connection's first packet came from,
  // or the address an outgoing one reached the peer at.
  std::optional<asio::ip::udp::endpoint> remote_address() const;
  ConnectionWatch watch() const;
  void close(uint64_t app_code, std::string_view reason);
  // Once closed: how, by whom, with which code and reason.
  std::optional<ConnectionClose> close_info() const;
  // Once closed: the error later operations fail with.
  std::optional<NetError> close_error() const;

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<ConnLink> link) : link_(std::move(link)) {}
  std::shared_ptr<ConnLink> link_;
};

class Endpoint {
 public:
  // Binds the UDP sockets and starts the network thread. Fails with io_error
  // (with the OS's reason) when a socket cannot be bound or the key is bad.
  static NetResult<Endpoint> bind(EndpointConfig config);

  NodeId id() const;
  // This endpoint's id, the addresses it can be reached on, and its home
  // relay's URL while one is connected.
  NodeAddress address() const;
  // The addresses and ports the configured relays saw this endpoint's
  // packets come from (outside its NAT, if any), freshest first; address()
  // names them too. Empty until a relay answered.
  std::vector<asio::ip::udp::endpoint> public_addresses() const;
  // Whether a home relay is connected, so that address() names it.
  bool relay_connected() const;
  uint16_t port() const;

  // The next incoming connection whose client key checked out; none once
  // the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();
  // Connects to `address` with `alpn`, racing its candidate paths. Fails with
  // unreachable (listing what was tried), or refused when the key or ALPN
  // did not match on the only path.
  asio::awaitable<NetResult<Connection>> connect(NodeAddress address, std::string alpn);

  // Stops accepting and closes every connection with code 0; returns once
  // that is done.
  void close();
  // Connections currently held, in any state (for tests and diagnostics).
  size_t connection_count() const;
  // Devices local discovery currently knows (for tests and diagnostics).
  size_t discovered_count() const;
  // Datagrams that reached the endpoint's own UDP sockets since it started
  // (relayed ones aside).
  uint64_t socket_datagrams_received() const;
  // When local discovery last heard `id` announce itself, while it still
  // believes the announcement.
  std::optional<std::chrono::steady_clock::time_point> last_announced(const NodeId& id) const;
  // Every device local discovery believes now, with what it says of itself.
  std::vector<Announcement> announcements() const;
  // What this endpoint says of itself in local discovery beside its id:
  // a few "key=value" strings of at most 255 bytes; said at once.
  void set_announced_text(std::vector<std::string> text);

 private:
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace tavro::net
