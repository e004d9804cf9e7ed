#pragma once

// The network thread's world: sockets, the connection-ID map, every QUIC
// connection with its streams, timers and TLS session. Everything declared
// here is touched only from `EndpointCore::io`'s single thread, except the
// fields of `ConnInfo`, which are made for other threads to read.

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include "endpoint/thread/completion.hpp"
#include "endpoint/config.hpp"
#include "endpoint/error.hpp"
#include "endpoint/thread/fault_injector.hpp"
#include "endpoint/node_address.hpp"
#include "endpoint/thread/tls_identity.hpp"

namespace tavro::net {

struct EndpointCore;
struct Discovery;
struct DiscoveryDeleter {
  void operator()(Discovery* d) const;
};
using DiscoveryHandle = std::unique_ptr<Discovery, DiscoveryDeleter>;
struct RelayHub;
struct RelayHubDeleter {
  void operator()(RelayHub* h) const;
};
using RelayHubHandle = std::unique_ptr<RelayHub, RelayHubDeleter>;
struct MappedAddresses;
struct MappedAddressesDeleter {
  void operator()(MappedAddresses* m) const;
};
using MappedAddressesHandle = std::unique_ptr<MappedAddresses, MappedAddressesDeleter>;
struct DirectPaths;
struct DirectPathsDeleter {
  void operator()(DirectPaths* d) const;
};
using DirectPathsHandle = std::unique_ptr<DirectPaths, DirectPathsDeleter>;

// How a connection ended, as the application may want to log or test it.
struct CloseInfo {
  bool by_peer = false;
  bool application = false;  // an application close (else a transport error)
  uint64_t code = 0;
  std::string reason;
};

// What other threads may read about a connection.
struct ConnInfo {
  NodeId remote_id{};     // fixed before the connection is handed out
  std::string alpn;       // fixed before the connection is handed out
  std::atomic<bool> relayed{false};  // its packets travel through a relay
  std::atomic<uint64_t> smoothed_rtt_ns{0};  // 0 until the first measurement
  // The peer's address when the connection began straight, not through a
  // relay; fixed before the connection is handed out.
  std::optional<asio::ip::udp::endpoint> direct_remote;
  // When a packet of the peer's was last taken in (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> last_heard{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> closed{false};
  mutable std::mutex mutex;          // guards the two below
  std::optional<CloseInfo> close_info;
  std::optional<NetError> terminal;  // what every later operation fails with
};

// When a waiting read completes: with any bytes (some); once its buffer is
// full, or the stream has ended or failed, or a short while has passed,
// with bytes read (full); or only with a full buffer (exact).
enum class ReadMode { some, full, exact };

// Bytes of a stream held for sending until the peer acknowledges them:
// either copied in (the open chunk at the back keeps filling up to its
// capacity), or lent by the writer together with what keeps them alive, so a
// large buffer travels without a copy.
struct SendChunk {
  std::vector<uint8_t> copied;
  std::span<const uint8_t> lent;
  std::shared_ptr<const void> owner;  // set for lent bytes
  bool open = false;                  // still takes copied bytes

  std::span<const uint8_t> bytes() const { return owner ? lent : std::span<const uint8_t>(copied); }
  // The stream offsets it stands for: an open chunk keeps room for what it
  // may still take.
  size_t covers() const { return open ? copied.capacity() : bytes().size(); }
};

struct StreamState {
  int64_t id = -1;

  // Sending: bytes accepted from the application and not yet acknowledged.
  std::deque<SendChunk> send_chunks;
  uint64_t send_chunks_base = 0;  // stream offset of send_chunks.front()'s first byte
  uint64_t acked = 0;
  uint64_t sent = 0;    // bytes ngtcp2 has taken into packets
  uint64_t queued = 0;  // bytes accepted from the application
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_blocked = false;  // waiting for the peer's flow-control credit
  bool in_send_queue = false;
  bool send_done = false;     // reset by us, stopped by the peer, or FIN acknowledged
  std::optional<NetError> send_error;
  struct Writer {
    std::span<const uint8_t> rest;
    std::shared_ptr<const void> owner;  // lent bytes: kept, not copied
    Completion<void> done;
  };
  std::optional<Writer> writer;
  // Waits until the peer has acknowledged every byte and the end (FIN).
  std::optional<Completion<void>> delivery_waiter;

  // Receiving: in-order bytes the application has not read yet.
  std::deque<std::vector<uint8_t>> recv_chunks;
  size_t recv_front_used = 0;
  uint64_t recv_buffered = 0;
  bool fin_received = false;
  bool stopped_by_us = false;
  std::optional<NetError> recv_error;
  uint64_t credit_owed = 0;  // consumed bytes whose credit is not returned yet
  struct Reader {
    std::span<uint8_t> into;
    size_t filled = 0;
    ReadMode mode = ReadMode::some;
    ngtcp2_tstamp started = 0;
    Completion<size_t> done;
  };
  std::optional<Reader> reader;

  // Set once the peer has acknowledged any byte of the stream; read by the
  // application's thread (until then a connection that dies took nothing of
  // the stream to the peer's application).
  std::shared_ptr<std::atomic<bool>> peer_acked = std::make_shared<std::atomic<bool>>(false);

  bool closed = false;    // ngtcp2 has closed the stream
  bool released = false;  // the application dropped its handle
};

// Whether the peer has acknowledged every byte written and the end (FIN).
inline bool everything_acknowledged(const StreamState& s) { return s.fin_queued && s.fin_sent && s.acked >= s.queued; }

// A stream this side opened, as handed to the application.
struct OpenedStream {
  int64_t id = -1;
  std::shared_ptr<const std::atomic<bool>> peer_acked;
};

struct QuicConn : std::enable_shared_from_this<QuicConn> {
  EndpointCore* core = nullptr;
  bool is_server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsLink link;
  size_t socket_index = 0;
  sockaddr_storage local_sa{};
  sockaddr_storage remote_sa{};
  ngtcp2_path path{};
  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool expiry_posted = false;      // an expiry already due waits on the thread's queue
  std::vector<std::string> scids;  // keys this connection holds in the CID map
  std::shared_ptr<ConnInfo> info = std::make_shared<ConnInfo>();

  enum class Phase { handshaking, ready, finished };
  Phase phase = Phase::handshaking;
  bool handed_out = false;  // the application holds (or held) a handle
  bool released = false;    // the application dropped every handle

  // Set by ngtcp2 callbacks, acted on after the ngtcp2 call returns.
  bool handshake_completed = false;
  bool handshake_confirmed = false;
  bool reset_by_peer = false;  // a valid stateless reset came: the peer has lost the connection
  uint64_t remote_streams_closed = 0;
  bool streams_unblocked = false;

  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<int64_t> incoming;  // opened by the peer, not accepted yet
  std::list<Completion<int64_t>> accept_waiters;
  std::list<Completion<OpenedStream>> open_waiters;
  std::deque<int64_t> send_queue;
  // Drained 64 KiB chunks of the connection's streams kept for reuse, so a
  // long transfer neither allocates nor faults in fresh pages per chunk;
  // dropped once no stream is left.
  std::vector<std::vector<uint8_t>> spare_chunks;

  // Client side: told once when the connection is ready or has failed.
  std::move_only_function<void(NetResult<void>)> on_handshake;

  explicit QuicConn(asio::io_context& io) : timer(io) {}
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;
  ~QuicConn();
};

// What the network thread hands to the application's side for a connection:
// never an owning pointer, so a connection is always destroyed on its thread.
struct ConnTicket {
  std::weak_ptr<QuicConn> conn;
  std::shared_ptr<ConnInfo> info;
};

struct UdpSocket {
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;
  bool wildcard = false;
  bool gso = false;
  bool gro = false;
  explicit UdpSocket(asio::io_context& io) : socket(io) {}
};

// What the QUIC layer above the network thread's parts does with their
// events, set when the endpoint is bound: the sockets and the relays hand it
// the datagrams they receive without knowing what QUIC makes of them, and
// the world's end closes it first.
struct AboveTheThread {
  void (*take_datagram)(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                        const sockaddr_storage& remote, const uint8_t* data, size_t len) = nullptr;
  // After the datagrams of one receive batch.
  void (*end_batch)(EndpointCore& core) = nullptr;
  void (*close)(EndpointCore& core) = nullptr;
};

struct EndpointCore {
  EndpointConfig config;
  AboveTheThread above;
  std::unique_ptr<TlsIdentity> identity;
  asio::io_context io{1};
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::unordered_map<std::string, QuicConn*> cids;
  std::unordered_map<QuicConn*, std::shared_ptr<QuicConn>> conns;
  std::deque<ConnTicket> accept_ready;
  std::deque<Completion<std::optional<ConnTicket>>> accept_waiters;
  bool closed = false;
  std::array<uint8_t, 32> reset_secret{};
  FaultInjector faults{FaultConfig{}};
  std::atomic<size_t> connection_count{0};
  DiscoveryHandle discovery;
  RelayHubHandle relays;
  MappedAddressesHandle mapped;
  DirectPathsHandle direct;
  std::atomic<size_t> discovered{0};  // devices local discovery knows now
  // Datagrams the UDP sockets received since the start (not the relays'):
  // none at all while devices are paired points to a firewall.
  std::atomic<uint64_t> socket_datagrams{0};
  // What local discovery last heard each device it knows announce, and
  // when: written on the network thread, read by the application's.
  struct Heard {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> text;  // its TXT strings beside "id="
  };
  mutable std::mutex announced_lock;
  std::map<NodeId, Heard> announced;  // guarded by announced_lock
  std::thread thread;

  // Connections that saw packets in the current receive batch.
  std::vector<QuicConn*> touched;

  EndpointCore() = default;
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;
  ~EndpointCore();
};

ngtcp2_tstamp now_ns();
asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& sa);
sockaddr_storage sockaddr_of(const asio::ip::udp::endpoint& e);

// Sockets (udp_io.cpp).
NetResult<void> open_sockets(EndpointCore& core);
// Hands what the sockets receive to core.above.
void start_receiving(EndpointCore& core);
// Sends `len` bytes as datagrams of `segment` bytes (the last may be shorter)
// on socket `socket_index`, to a real address: packets of relayed paths are
// routed above this (quic/dispatch.hpp).
void send_on_socket(EndpointCore& core, size_t socket_index, const sockaddr_storage& local,
                    const sockaddr_storage& remote, const uint8_t* data, size_t len, size_t segment);
std::optional<size_t> socket_for(const EndpointCore& core, const asio::ip::udp::endpoint& remote);
std::vector<asio::ip::udp::endpoint> direct_addresses(const EndpointCore& core);

}  // namespace tavro::net
