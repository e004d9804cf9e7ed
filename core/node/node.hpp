#pragma once

// This device on the network: owns the QUIC endpoint, answers other devices'
// requests, and reaches paired devices for outgoing ones.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/thread_pool.hpp>

#include "core/async/keyed_turns.hpp"
#include "core/base/recent_keys.hpp"
#include "core/files/transfer_memory.hpp"
#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_publisher.hpp"
#include "core/lookup/record_signer.hpp"
#include "core/lookup/seen_records.hpp"
#include "core/node/event.hpp"
#include "core/node/presence.hpp"
#include "core/node/request_budget.hpp"
#include "core/peers/peers.hpp"
#include "core/protocol/protocol.hpp"
#include "core/protocol/quic_stream.hpp"
#include "endpoint/endpoint.hpp"
#include "endpoint/https/exchange.hpp"

namespace tavro {

inline constexpr std::string_view discovery_service_name = "tavro";

struct NodeConfig {
  std::array<std::uint8_t, 32> secret_key{};  // wiped once the endpoint is bound
  DeviceInfo device;
  std::shared_ptr<PeerStore> peers;
  std::filesystem::path receive_folder;
  // Set (by the user) to keep received folders as the archives they travel
  // as instead of unpacking them; none unpacks.
  std::shared_ptr<const std::atomic<bool>> keep_folder_archives;
  // Tests and local runs bind to one address (127.0.0.1); on loopback the
  // endpoint keeps local discovery off.
  std::optional<asio::ip::address> bind_address;
  std::uint16_t port = 0;
  bool local_discovery = true;
  // Relay servers ("https://host:port/") to keep connected, and a PEM file
  // of extra trust anchors for them (else only the system's CA store).
  std::vector<std::string> relays;
  std::string relay_ca_file;
  // Address lookup services ("https://host:port/", checked like the relays
  // with relay_ca_file): this device publishes its signed address record to
  // each and asks them for paired devices' records when their stored
  // addresses fail. Further sources to ask and places to publish to
  // beside them (DNS servers, the DHT).
  std::vector<std::string> lookup_services;
  std::vector<LookupSource> lookup_sources;
  std::vector<PublishTarget> publish_targets;
  // The highest record sequence seen from each paired device, so a record
  // older than one seen is refused, also after a restart; none keeps it
  // for this run only.
  std::shared_ptr<SeenRecords> seen_records;
  // Also publish direct addresses that are not public (anyone who knows
  // this device's key can read its record).
  bool lookup_private_addresses = false;
  // How long connecting tries a paired device's stored address alone before
  // asking the lookup too (at once when the stored address fails sooner),
  // how long one lookup request may take, and how often this device's own
  // address is looked at for changes worth publishing.
  std::chrono::milliseconds lookup_race_delay{500};
  std::chrono::milliseconds lookup_deadline{5'000};
  std::chrono::milliseconds lookup_poll_interval{1'000};
  // How long making a pairing code waits for the home relay.
  std::chrono::milliseconds relay_wait{3'000};
  // How long an incoming stream may take to deliver its request, and how long
  // a request waits for its answer.
  std::chrono::milliseconds request_deadline{30'000};
  std::chrono::milliseconds answer_deadline{30'000};
  // How long an incoming transfer may go without receiving anything before
  // it ends (and how long a sender waits for the receiver to confirm a file
  // it has received whole), and how many incoming transfers one device may
  // run at once (more offers wait for a turn; their senders wait while the
  // device runs their earlier transfers, then this limit and
  // answer_deadline more).
  std::chrono::milliseconds transfer_idle_limit{60'000};
  std::size_t incoming_transfers_per_peer = 16;
  // What unanswered requests may hold in memory.
  RequestLimits request_limits;
  // Connections from devices that are not paired: how many at once, and how
  // long one may stay open with no request in flight.
  std::size_t max_unpaired_connections = 48;
  std::chrono::milliseconds unpaired_idle_limit{10'000};
  // The monotonic clock pairing codes expire by; tests move it forward.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  net::TestHooks test;
};

// A running transfer's cancellation signal. Cancelling leaves a token in the
// signal, so a transfer that looks only while streaming still sees a cancel
// raised before it got there.
struct TransferControl {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  explicit TransferControl(const asio::any_io_executor& executor) : signal(executor, 1) {}

  // Returns whether this call was the one that cancelled.
  bool cancel();
  bool is_cancelled() const { return cancelled.load(); }

  // Completes once the transfer is cancelled; race it against a stream
  // operation.
  Signal signal;

 private:
  std::atomic<bool> cancelled{false};
};

// How a device is reached at the moment.
struct PeerPath {
  enum class Route { direct, relayed, not_connected };
  Route route = Route::not_connected;
  std::optional<std::chrono::microseconds> rtt;  // once measured on the open connection
};

struct Node;

inline constexpr std::size_t recent_unconfirmed_capacity = 1024;
inline constexpr std::chrono::minutes recent_unconfirmed_window{60};

// Serves one request of kind `Kind` that `remote` sent on `io` and answers
// it there. Pair requests come from any device, the others only from paired
// ones.
template <class Kind>
using RequestHandler = std::function<asio::awaitable<Result<void>>(std::shared_ptr<Node>, PeerId remote, Kind,
                                                                   std::shared_ptr<QuicStream> io)>;
using PairHandler = RequestHandler<Request::Pair>;
using ContentHandler = RequestHandler<Request::Content>;
using FileOfferHandler = RequestHandler<Request::FileOffer>;
using CompareHandler = RequestHandler<Request::Compare>;

struct Node : std::enable_shared_from_this<Node> {
  // Binds the endpoint (ALPN "tavro/1", local discovery "tavro") on
  // `executor`. Fails with "could not start networking" caused by the bind
  // error.
  static Result<std::shared_ptr<Node>> start(asio::any_io_executor executor, NodeConfig config);
  // Starts accepting connections. Called once the request handlers are
  // installed, so that no request arrives before the code that serves it.
  void serve();

  PeerId id() const;
  NodeAddress address() const;
  const DeviceInfo& device() const { return config.device; }
  PeerStore& peers() const { return *config.peers; }
  const std::filesystem::path& receive_folder() const { return config.receive_folder; }
  const NodeConfig& settings() const { return config; }
  asio::any_io_executor executor() const { return exec; }
  // Where blocking file work runs (metadata, reads and writes of files,
  // syncing, renaming, folder packing).
  asio::thread_pool& blocking_pool() { return blocking; }
  // The slot buffers of this node's file transfers, both ways.
  const std::shared_ptr<TransferMemory>& transfer_memory() const { return transfer_memory_; }
  net::Endpoint& endpoint() { return *endpoint_; }

  // A cached open connection to the paired `peer`, or a new one. Fails with
  // NotPaired, or "<name> is not reachable" caused by the endpoint's error.
  asio::awaitable<Result<net::Connection>> connect(PeerId peer);
  // The same, and whether the connection came from the cache.
  struct Reached {
    net::Connection connection;
    bool reused = false;
  };
  asio::awaitable<Result<Reached>> reach(PeerId peer);
  // Puts `connection` in the cache under `peer`, replacing any entry.
  asio::awaitable<void> cache_connection(PeerId peer, net::Connection connection);
  // Removes `peer`'s cached connection and closes it with (code, reason).
  asio::awaitable<void> drop_connection(PeerId peer, std::uint64_t code, std::string reason);

  // Sends one Content request and waits for its answer. Fails with TooLarge
  // (before connecting), NotPaired, the connect error, "peer did not
  // answer", the Rejected code, or "unexpected response ...". A request
  // without an id gets a fresh one, and keeps it across a second attempt on
  // a new connection when a cached one was found gone (see
  // worth_a_fresh_connection). A request the peer took in and never answered
  // fails as unconfirmed ("may have arrived: ...").
  asio::awaitable<Result<void>> request(PeerId peer, Request::Content content);

  void raise(CoreEvent event) { events->send(std::move(event)); }
  CoreEvents::Subscription subscribe() { return CoreEvents::subscribe(events, exec); }

  // Items sent to `peer` without learning whether they arrived, by what they
  // are (a text's digest, a file's resume key): the id the latest attempt
  // went under, so that a later send of the same item names it and the
  // device can tell that it has it. Kept for recent_unconfirmed_window,
  // the newest recent_unconfirmed_capacity of them.
  using ItemKey = std::array<std::uint8_t, 32>;
  using ItemId = std::array<std::uint8_t, 16>;
  std::optional<ItemId> unconfirmed_send(const PeerId& peer, const ItemKey& item);
  // Tells of an attempt that went under `id`: unconfirmed ones are
  // remembered, a delivered item is forgotten, other failures change nothing
  // (an earlier attempt may still have arrived).
  void note_send_outcome(const PeerId& peer, const ItemKey& item, const ItemId& id, const Result<void>& outcome);

  // Running transfers of both directions, by transfer id. Null when a
  // transfer with that id is already running: an id that another device
  // chose must never take over one of ours.
  std::shared_ptr<TransferControl> register_transfer(const TransferId& id);
  void unregister_transfer(const TransferId& id);
  // Whether a transfer with that id was running (and is now told to stop).
  bool cancel_transfer(const TransferId& id);

  // Outgoing transfers that `peer` has accepted and not yet answered the
  // end of. A receiver lets offers wait for a turn while earlier ones from us
  // run, so an unanswered offer counts as ignored only once none has run for
  // a while: since when none has (none while one runs, the start of time
  // when none ever ran).
  void outgoing_started(const PeerId& peer);
  void outgoing_ended(const PeerId& peer);
  std::optional<std::chrono::steady_clock::time_point> outgoing_idle_since(const PeerId& peer) const;

  // What serves each kind of request (installed by pairing, the content
  // receiver and the file receiver), replacing the one before. A request of
  // a kind with none is answered Rejected and fails: a Pair with
  // InvalidPairingSecret ("no pairing is running"), a Content with BadRequest
  // ("no content receiver is running"), a FileOffer with StorageError ("no
  // file receiver is running"), a Compare with BadRequest ("no comparison
  // is offered"). A Reveal or Confirm only follows a Compare on its stream:
  // one that opens a stream is refused with BadRequest.
  void set_handler(PairHandler handler);
  void set_handler(ContentHandler handler);
  void set_handler(FileOfferHandler handler);
  void set_handler(CompareHandler handler);

  // Stops accepting and publishing, and closes every connection.
  void close();
  bool is_closing() const { return closing.load(); }

  // Where records of paired devices are looked up (empty: nowhere).
  const std::vector<LookupSource>& lookup_sources() const { return lookups; }

  // How the newest connection with `peer` (either side's) ran: through a
  // relay or straight; none before the first.
  std::optional<bool> last_path_relayed(const PeerId& peer) const;
  // How this node reaches `peer` now: over the newest connection with it
  // while that is open, and that connection's round-trip time.
  // A connection that is closed, or silent for live_silence, counts as none.
  PeerPath current_path(const PeerId& peer) const;
  void note_path(const PeerId& peer, const net::Connection& connection);

  // How much this node has done: a count of the requests and transfers it
  // served or made, for what waits for quiet; and the transfers running now.
  std::uint64_t activity() const { return activity_count.load(); }
  std::size_t running_transfers() const;
  // Whether the paired `peer` counts as there now (see presence.hpp): a
  // live connection with it, heard from it or its local announcement within
  // the last minute.
  bool is_present(const PeerId& peer) const;
  // The paired `peer` answered or reached us just now.
  void heard_from(const PeerId& peer);
  // The address the paired `peer` last reached us from that its stored
  // entry lacks, until a connection through it worked and it was stored.
  std::optional<SocketAddress> address_candidate(const PeerId& peer) const;

  // Number of connections this node has opened (tests count reuse).
  std::uint64_t connections_opened() const { return opened.load(); }
  // Memory held by requests not answered yet.
  const RequestBudget& request_budget() const { return *budget; }
  // Incoming connections from devices that were not paired when they came.
  std::size_t unpaired_connection_count() const { return unpaired_connections.load(); }

  Node(asio::any_io_executor executor, NodeConfig config, net::Endpoint endpoint, std::shared_ptr<CoreEvents> events);

 private:
  // Tasks hold the node through `self`, so it lives while they run.
  static asio::awaitable<void> accept_loop(std::shared_ptr<Node> self);
  static asio::awaitable<void> serve_connection(std::shared_ptr<Node> self, net::Connection connection);
  struct ConnectionActivity;
  static asio::awaitable<void> serve_stream(std::shared_ptr<Node> self, std::shared_ptr<ConnectionBudget> budget,
                                            std::shared_ptr<ConnectionActivity> activity, net::Stream stream);
  static asio::awaitable<Result<void>> handle_request(std::shared_ptr<Node> self, PeerId remote, RequestHold& hold,
                                                      std::shared_ptr<QuicStream> io);
  template <class Kind>
  static asio::awaitable<Result<void>> serve(std::shared_ptr<Node> self, PeerId remote, Kind request,
                                             std::shared_ptr<QuicStream> io);
  template <class Kind>
  void install(RequestHandler<Kind> handler);
  // Writes `request` on `io`, closes the sending side, and reads the answer
  // within answer_deadline ("peer did not answer").
  asio::awaitable<Result<Response>> ask(QuicStream& io, const Request& request);
  static asio::awaitable<void> close_when_idle(std::shared_ptr<Node> self, net::Connection connection,
                                               std::shared_ptr<ConnectionActivity> activity);
  // The cached connection to `peer` while it is open; a closed one is
  // removed.
  std::optional<net::Connection> cached_connection(const PeerId& peer);
  // Connects to `entry`'s stored address, raced with its looked-up one.
  struct DialRace;
  asio::awaitable<Result<net::Connection>> dial(const PairedPeer& entry);
  static asio::awaitable<void> dial_stored(std::shared_ptr<Node> self, std::shared_ptr<DialRace> race,
                                           NodeAddress stored);
  static asio::awaitable<void> dial_looked_up(std::shared_ptr<Node> self, std::shared_ptr<DialRace> race, PeerId peer,
                                              NodeAddress stored);
  void start_publishing(std::vector<PublishTarget> targets, std::shared_ptr<const RecordSigner> signer);
  // Takes one of the unpaired devices' connection slots; false when all are
  // taken.
  bool take_unpaired_slot();
  void release_unpaired_slot(ConnectionActivity& activity);

  asio::any_io_executor exec;
  NodeConfig config;
  asio::thread_pool blocking{2};
  std::shared_ptr<TransferMemory> transfer_memory_ = std::make_shared<TransferMemory>();
  std::optional<net::Endpoint> endpoint_;
  std::vector<LookupSource> lookups;
  std::atomic<bool> closing{false};
  std::atomic<bool> serving{false};
  std::shared_ptr<CoreEvents> events;

  mutable std::mutex paths_mutex;
  std::map<PeerId, net::ConnectionWatch> last_paths;  // guarded by paths_mutex

  // One connection attempt per device at a time, and a device never waits
  // for another's: a turn is held per device across its attempt, the map's
  // mutex only to look up or change an entry.
  std::shared_ptr<KeyedTurns<PeerId>> dial_turns = std::make_shared<KeyedTurns<PeerId>>(1);
  std::mutex cache_lock;
  // Paired devices only, so both are bounded by the peer store.
  mutable std::mutex presence_lock;
  std::map<PeerId, std::chrono::steady_clock::time_point> heard;  // guarded by presence_lock
  std::map<PeerId, SocketAddress> candidates;                     // guarded by presence_lock
  // A paired device reached us on `connection`: it is there, and the
  // address it came from may be new.
  void reached_by(const PeerId& peer, const net::Connection& connection);
  // After a dial: stores the candidate address when the connection went
  // through it.
  void keep_candidate_if_used(const PairedPeer& entry, const NodeAddress& dialled, const net::Connection& connection);

  std::map<PeerId, net::Connection> cache;  // guarded by cache_lock
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> activity_count{0};
  std::shared_ptr<RequestBudget> budget = std::make_shared<RequestBudget>(config.request_limits);
  std::atomic<std::size_t> unpaired_connections{0};

  using UnconfirmedSends = RecentKeys<std::pair<PeerId, ItemKey>, ItemId>;
  std::mutex unconfirmed_lock;
  UnconfirmedSends unconfirmed_sends{recent_unconfirmed_capacity, recent_unconfirmed_window};  // guarded by it

  mutable std::mutex transfers_lock;
  std::map<TransferId, std::shared_ptr<TransferControl>> transfers;
  // One entry per paired device we have sent to.
  struct OutgoingActivity {
    std::size_t running = 0;
    std::chrono::steady_clock::time_point last_ended{};
  };
  mutable std::mutex outgoing_lock;
  std::map<PeerId, OutgoingActivity> outgoing;  // guarded by outgoing_lock

  std::mutex handler_lock;
  std::tuple<PairHandler, ContentHandler, FileOfferHandler, CompareHandler> handlers;  // guarded by handler_lock
};

// Whether an exchange that failed on `stream`, opened on `reached`, may run
// once more on a new connection: the connection came from the cache and is
// gone, and the peer acknowledged nothing of the stream (a device that
// restarted answers a connection of its previous run with a stateless reset,
// and a dead path shows no acknowledgement). Only then, so that what the
// peer may have taken in is never sent twice.
bool worth_a_fresh_connection(const Node::Reached& reached, const net::Stream& stream);

// The failure of a request that the peer took in (it acknowledged bytes of
// it) but whose answer never came: it may have been stored. Its text is
// "may have arrived: " followed by `cause`'s, its kind unconfirmed.
Error unconfirmed(const Error& cause);

// The answer limits of content requests.
inline constexpr std::size_t max_content_bytes = 1'048'576;

}  // namespace tavro
