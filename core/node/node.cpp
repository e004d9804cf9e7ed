#include "core/node/node.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

#include <algorithm>
#include <spdlog/spdlog.h>

#include "core/async/spawn.hpp"
#include "core/base/overloaded.hpp"
#include "core/base/random.hpp"
#include "core/lookup/address_publisher.hpp"
#include "core/lookup/https.hpp"
#include "core/node/learned_address.hpp"

namespace tavro {

using namespace asio::experimental::awaitable_operators;

Node::Node(asio::any_io_executor executor, NodeConfig cfg, net::Endpoint endpoint, std::shared_ptr<CoreEvents> events)
    : exec(std::move(executor)), config(std::move(cfg)), endpoint_(std::move(endpoint)), events(std::move(events)) {}

Result<std::shared_ptr<Node>> Node::start(asio::any_io_executor executor, NodeConfig config) {
  if (!config.seen_records) config.seen_records = std::make_shared<SeenRecords>(std::filesystem::path{});
  net::EndpointConfig ec;
  ec.secret_key = config.secret_key;
  ec.alpns = {std::string(tavro_alpn)};
  ec.discovery_service = std::string(discovery_service_name);
  ec.local_discovery = config.local_discovery;
  ec.bind_address = config.bind_address;
  ec.port = config.port;
  ec.relays = config.relays;
  ec.relay_ca_file = config.relay_ca_file;
  // Made before the endpoint, whose network thread tells of relays and
  // discovered devices from the moment it is bound.
  auto events = std::make_shared<CoreEvents>(core_event_capacity, core_event_must_keep);
  ec.on_relay_status = [events](const std::string& relay, bool up, const std::string& message) {
    if (up) {
      spdlog::info("relay connected relay={}", relay);
      events->send(CoreEvent{CoreEvent::RelayConnected{}});
    } else {
      spdlog::warn("relay connection lost: {} relay={}", message, relay);
    }
  };
  ec.on_discovered = [events, peers = config.peers](const net::NodeId& id) {
    const PeerId peer = peer_id_of(id);
    if (peers->is_paired(peer)) events->send(CoreEvent{CoreEvent::PeerSeen{peer}});
  };
  // A direct path tells the peer where this device is, private addresses
  // too when it is on the same network: only a paired device learns them.
  // Pairing itself stays on the relay.
  ec.direct_paths_with = [peers = config.peers](const net::NodeId& id) { return peers->is_paired(peer_id_of(id)); };
  ec.on_public_address = [](const std::string& relay, const std::string& address) {
    spdlog::info("public address seen address={} relay={}", address, relay);
  };
  ec.test = config.test;
  ec.on_failed_handshake = [](const std::string& remote, const net::NetError& error) {
    spdlog::debug("incoming connection failed: {} address={}", error.text(), remote);
  };

  // The lookup is a help, never a condition: what cannot be set up for it
  // is logged and the device starts without it.
  std::vector<net::RelayUrl> services;
  for (const auto& text : config.lookup_services) {
    if (auto url = net::parse_relay_url(text); url) {
      services.push_back(std::move(*url));
    } else {
      spdlog::error("lookup service not used: {} url={}", url.error().text(), text);
    }
  }
  std::shared_ptr<net::HttpsClient> https;
  if (!services.empty()) {
    if (auto client = net::HttpsClient::start(config.relay_ca_file); client) {
      https = std::move(*client);
    } else {
      spdlog::error("address lookup is off: {}", client.error().text());
    }
  }
  std::vector<PublishTarget> targets;
  if (https) {
    for (const auto& service : services) targets.push_back(https_publish_target(https, service, config.lookup_deadline));
  }
  for (auto& target : config.publish_targets) targets.push_back(std::move(target));
  std::shared_ptr<const RecordSigner> signer;
  if (!targets.empty()) {
    if (auto made = RecordSigner::make(config.secret_key); made) {
      signer = std::move(*made);
    } else {
      spdlog::error("address records are not published: {}", made.error().text());
    }
  }

  // A copy, not a move: moving leaves the array's key in place all the same,
  // and it is wiped here.
  auto endpoint = net::Endpoint::bind(ec);
  sodium_memzero(ec.secret_key.data(), ec.secret_key.size());
  sodium_memzero(config.secret_key.data(), config.secret_key.size());
  if (!endpoint) return fail("could not start networking", from_net(endpoint.error()));

  auto node = std::make_shared<Node>(executor, std::move(config), std::move(*endpoint), std::move(events));
  if (https) {
    for (const auto& service : services)
      node->lookups.push_back(https_lookup_source(https, service, node->config.lookup_deadline));
  }
  for (const auto& source : node->config.lookup_sources) node->lookups.push_back(source);
  if (signer) node->start_publishing(std::move(targets), std::move(signer));
  return node;
}

void Node::serve() {
  if (serving.exchange(true)) return;
  spawn_task(exec, "accept connections", accept_loop(shared_from_this()));
}

PeerId Node::id() const { return peer_id_of(endpoint_->id()); }

NodeAddress Node::address() const { return from_net(endpoint_->address()); }

void Node::close() {
  closing = true;
  endpoint_->close();
}

void Node::start_publishing(std::vector<PublishTarget> targets, std::shared_ptr<const RecordSigner> signer) {
  // The publishers hold the node weakly: they end with it, or when it closes.
  std::function<std::optional<NodeAddress>()> current = [weak = weak_from_this()]() -> std::optional<NodeAddress> {
    auto node = weak.lock();
    if (!node || node->is_closing()) return std::nullopt;
    return node->address();
  };
  PublisherSettings settings;
  settings.include_private = config.lookup_private_addresses;
  settings.poll_interval = config.lookup_poll_interval;
  for (auto& target : targets)
    spawn_task(exec, "publish the address record",
               publish_addresses(exec, std::move(target), signer, current, settings));
}

asio::awaitable<void> Node::accept_loop(std::shared_ptr<Node> self) {
  for (;;) {
    std::optional<net::Connection> connection = co_await self->endpoint_->accept();
    if (!connection) co_return;
    spawn_task(self->exec, "serve a connection", serve_connection(self, std::move(*connection)));
  }
}

// Requests in flight on one incoming connection, and since when it has had
// none.
struct Node::ConnectionActivity {
  std::atomic<bool> unpaired_slot{false};  // holds one of the unpaired devices' slots
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::chrono::steady_clock::rep> idle_since{std::chrono::steady_clock::now().time_since_epoch().count()};
};

bool Node::take_unpaired_slot() {
  std::size_t held = unpaired_connections.load();
  do {
    if (held >= config.max_unpaired_connections) return false;
  } while (!unpaired_connections.compare_exchange_weak(held, held + 1));
  return true;
}

asio::awaitable<void> Node::serve_connection(std::shared_ptr<Node> self, net::Connection connection) {
  // The endpoint hands over only connections whose handshake and keys
  // checked out; the failed ones are logged where it reports them.
  const PeerId remote = peer_id_of(connection.remote_id());
  spdlog::debug("connection remote={}", remote.to_string());
  auto activity = std::make_shared<ConnectionActivity>();
  self->note_path(remote, connection);
  const bool unpaired = !self->config.peers->is_paired(remote);
  if (!unpaired) self->reached_by(remote, connection);
  if (unpaired) {
    // Anyone may connect and pair, so such connections get a few slots and a
    // short life without requests; paired devices keep the rest.
    if (!self->take_unpaired_slot()) {
      spdlog::debug("connection refused: too many connections from unpaired devices remote={}", remote.to_string());
      connection.close(0, "too many connections");
      co_return;
    }
    activity->unpaired_slot = true;
    spawn_task(self->exec, "close an idle unpaired connection", close_when_idle(self, connection, activity));
  }
  auto budget = std::make_shared<ConnectionBudget>(ConnectionBudget{self->budget, remote});
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    ++activity->in_flight;
    spawn_task(self->exec, "serve a request", serve_stream(self, budget, activity, std::move(*stream)));
  }
  self->release_unpaired_slot(*activity);
}

void Node::release_unpaired_slot(ConnectionActivity& activity) {
  if (activity.unpaired_slot.exchange(false)) --unpaired_connections;
}

asio::awaitable<void> Node::close_when_idle(std::shared_ptr<Node> self, net::Connection connection,
                                            std::shared_ptr<ConnectionActivity> activity) {
  using Clock = std::chrono::steady_clock;
  const auto limit = self->config.unpaired_idle_limit;
  asio::steady_timer timer(self->exec);
  const PeerId remote = peer_id_of(connection.remote_id());
  for (;;) {
    // Looks often enough to end soon after the connection does.
    timer.expires_after(std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(20),
                                                              std::chrono::milliseconds(1000)));
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (connection.is_closed()) co_return;
    if (self->config.peers->is_paired(remote)) {
      // Paired on this connection: it is one of ours now.
      self->release_unpaired_slot(*activity);
      co_return;
    }
    const auto idle_since = Clock::time_point(Clock::duration(activity->idle_since.load()));
    if (activity->in_flight.load() == 0 && Clock::now() - idle_since >= limit) {
      spdlog::debug("closing an idle connection from an unpaired device remote={}", remote.to_string());
      connection.close(0, "idle");
      co_return;
    }
  }
}

asio::awaitable<void> Node::serve_stream(std::shared_ptr<Node> self, std::shared_ptr<ConnectionBudget> budget,
                                         std::shared_ptr<ConnectionActivity> activity, net::Stream stream) {
  const PeerId remote = budget->remote;
  ++self->activity_count;
  {
    auto io = std::make_shared<QuicStream>(QuicStream{std::move(stream)});
    RequestHold hold(budget, self->config.peers->is_paired(remote));
    Result<void> outcome = co_await handle_request(self, remote, hold, io);
    if (!outcome) spdlog::debug("stream ended with error: {} remote={}", outcome.error().text(), remote.to_string());
  }
  activity->idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
  --activity->in_flight;
}

asio::awaitable<Result<void>> Node::handle_request(std::shared_ptr<Node> self, PeerId remote, RequestHold& hold,
                                                   std::shared_ptr<QuicStream> io) {
  asio::steady_timer deadline(self->exec, self->config.request_deadline);
  auto grant = [&hold](std::size_t bytes) { return hold.take(bytes); };
  auto raced = co_await (read_request(*io, grant) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail("request timed out");
  Result<Request> request = std::move(std::get<0>(raced));
  if (!request) {
    Response refusal{Response::Rejected{ErrorCode::BadRequest}};
    (void)co_await answer(*io, refusal);
    co_return std::unexpected(request.error());
  }

  if (auto* pair = std::get_if<Request::Pair>(&request->value)) {
    co_return co_await serve(self, remote, std::move(*pair), io);
  }
  // Pairing by comparing digits is open to any device, like Pair.
  if (auto* compare = std::get_if<Request::Compare>(&request->value)) {
    co_return co_await serve(self, remote, std::move(*compare), io);
  }
  if (std::holds_alternative<Request::Reveal>(request->value) ||
      std::holds_alternative<Request::Confirm>(request->value)) {
    Response refusal{Response::Rejected{ErrorCode::BadRequest}};
    (void)co_await answer(*io, refusal);
    co_return fail("a comparison's later message opened a stream");
  }

  if (!self->config.peers->is_paired(remote)) {
    self->raise(CoreEvent{CoreEvent::RequestRefused{remote, ErrorCode::NotPaired}});
    Response refusal{Response::Rejected{ErrorCode::NotPaired}};
    co_return co_await answer(*io, refusal);
  }

  if (auto* content = std::get_if<Request::Content>(&request->value)) {
    co_return co_await serve(self, remote, std::move(*content), io);
  }
  co_return co_await serve(self, remote, std::get<Request::FileOffer>(std::move(request->value)), io);
}

namespace {

// How a request of a kind that nothing serves is refused: the code its
// sender reads, and the failure its stream ends with.
struct Unserved {
  ErrorCode code;
  const char* failure;
};
constexpr Unserved unserved(const Request::Pair&) { return {ErrorCode::InvalidPairingSecret, "no pairing is running"}; }
constexpr Unserved unserved(const Request::Content&) {
  return {ErrorCode::BadRequest, "no content receiver is running"};
}
constexpr Unserved unserved(const Request::FileOffer&) {
  return {ErrorCode::StorageError, "no file receiver is running"};
}
constexpr Unserved unserved(const Request::Compare&) { return {ErrorCode::BadRequest, "no comparison is offered"}; }

}  // namespace

template <class Kind>
asio::awaitable<Result<void>> Node::serve(std::shared_ptr<Node> self, PeerId remote, Kind request,
                                          std::shared_ptr<QuicStream> io) {
  RequestHandler<Kind> handler;
  {
    std::lock_guard guard(self->handler_lock);
    handler = std::get<RequestHandler<Kind>>(self->handlers);
  }
  if (!handler) {
    const Unserved refused = unserved(request);
    Response refusal{Response::Rejected{refused.code}};
    (void)co_await answer(*io, refusal);
    co_return fail(refused.failure);
  }
  co_return co_await handler(self, remote, std::move(request), io);
}

template <class Kind>
void Node::install(RequestHandler<Kind> handler) {
  std::lock_guard guard(handler_lock);
  std::get<RequestHandler<Kind>>(handlers) = std::move(handler);
}

void Node::set_handler(PairHandler handler) { install(std::move(handler)); }
void Node::set_handler(ContentHandler handler) { install(std::move(handler)); }
void Node::set_handler(FileOfferHandler handler) { install(std::move(handler)); }
void Node::set_handler(CompareHandler handler) { install(std::move(handler)); }

asio::awaitable<Result<net::Connection>> Node::connect(PeerId peer) {
  auto reached = co_await reach(peer);
  if (!reached) co_return std::unexpected(reached.error());
  co_return std::move(reached->connection);
}

asio::awaitable<Result<Node::Reached>> Node::reach(PeerId peer) {
  std::optional<PairedPeer> entry = config.peers->get(peer);
  if (!entry) co_return fail(ErrorCode::NotPaired);

  // A device that reached us from an address its entry lacks has moved: a
  // cached connection to where it was is likely dead, and the new address is
  // tried with the stored ones.
  const std::optional<SocketAddress> candidate = address_candidate(peer);
  const KeyedTurn<PeerId> turn = co_await take_turn(dial_turns, peer);
  if (!candidate)
    if (auto cached = cached_connection(peer)) co_return Reached{std::move(*cached), true};
  PairedPeer target = *entry;
  if (candidate) target.addr = with_learned_address(entry->addr, *candidate);
  auto connection = co_await dial(target);
  if (!connection) co_return std::unexpected(connection.error());
  ++opened;
  note_path(peer, *connection);
  heard_from(peer);
  if (candidate) keep_candidate_if_used(*entry, target.addr, *connection);
  std::lock_guard guard(cache_lock);
  cache.insert_or_assign(peer, *connection);
  co_return Reached{std::move(*connection), false};
}

bool worth_a_fresh_connection(const Node::Reached& reached, const net::Stream& stream) {
  return reached.reused && reached.connection.is_closed() && !stream.peer_acknowledged_any();
}

Error unconfirmed(const Error& cause) {
  Error error = cause.wrapped(std::string(may_have_arrived_message));
  error.kind = FailureKind::unconfirmed;
  return error;
}

void Node::reached_by(const PeerId& peer, const net::Connection& connection) {
  heard_from(peer);
  if (auto from = connection.remote_address()) {
    const SocketAddress address = socket_address_of(*from);
    auto entry = config.peers->get(peer);
    if (entry && !holds_direct_address(entry->addr, address)) {
      spdlog::debug("paired device reached us from a new address remote={} address={}", peer.to_string(),
                    net::to_string(*from));
      std::lock_guard guard(presence_lock);
      candidates.insert_or_assign(peer, address);
    }
  }
  raise(CoreEvent{CoreEvent::PeerSeen{peer}});
}

void Node::keep_candidate_if_used(const PairedPeer& entry, const NodeAddress& dialled,
                                  const net::Connection& connection) {
  {
    std::lock_guard guard(presence_lock);
    candidates.erase(entry.id);
  }
  const auto reached_at = connection.remote_address();
  if (!reached_at) return;
  const SocketAddress used = socket_address_of(*reached_at);
  if (holds_direct_address(entry.addr, used) || !holds_direct_address(dialled, used)) return;
  spdlog::info("new address of a paired device stored remote={} address={}", entry.id.to_string(),
               net::to_string(*reached_at));
  if (auto saved = config.peers->set_address(entry.id, with_learned_address(entry.addr, used)); !saved)
    spdlog::warn("could not store the new address: {} remote={}", saved.error().text(), entry.id.to_string());
}

std::optional<SocketAddress> Node::address_candidate(const PeerId& peer) const {
  std::lock_guard guard(presence_lock);
  auto it = candidates.find(peer);
  if (it == candidates.end()) return std::nullopt;
  return it->second;
}

void Node::heard_from(const PeerId& peer) {
  if (!config.peers->is_paired(peer)) return;
  std::lock_guard guard(presence_lock);
  heard.insert_or_assign(peer, std::chrono::steady_clock::now());
}

bool Node::is_present(const PeerId& peer) const {
  PresenceFacts facts;
  facts.live_connection = current_path(peer).route != PeerPath::Route::not_connected;
  facts.announced = endpoint_->last_announced(peer.bytes);
  // Whatever was heard came before or on the newest connection; a device
  // that closed that one itself has said goodbye since.
  bool said_goodbye = false;
  {
    std::lock_guard lock(paths_mutex);
    auto it = last_paths.find(peer);
    said_goodbye = it != last_paths.end() && it->second.closed_by_peer();
  }
  if (!said_goodbye) {
    std::lock_guard guard(presence_lock);
    if (auto it = heard.find(peer); it != heard.end()) facts.heard = it->second;
  }
  return tavro::is_present(facts, std::chrono::steady_clock::now());
}

// The two attempts of one dial report here; the first connection wins.
struct Node::DialRace {
  struct Attempt {
    bool via_lookup = false;
    Result<net::Connection> connection = fail("not tried");
    std::optional<NodeAddress> fresh;  // the looked-up address it used
  };
  using Results = asio::experimental::concurrent_channel<void(asio::error_code, Attempt)>;
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  explicit DialRace(const asio::any_io_executor& executor) : results(executor, 2), stored_failed(executor, 1) {}

  Results results;
  Signal stored_failed;         // the lookup need not wait any longer
  std::atomic<bool> settled{false};  // a connection won; the rest is wasted work
};

asio::awaitable<Result<net::Connection>> Node::dial(const PairedPeer& entry) {
  if (lookups.empty()) {
    auto connection = co_await endpoint_->connect(to_net(entry.addr), std::string(tavro_alpn));
    if (!connection) co_return fail(entry.device.name + " is not reachable", from_net(connection.error()));
    co_return std::move(*connection);
  }
  auto race = std::make_shared<DialRace>(exec);
  spawn_task(exec, "dial a stored address", dial_stored(shared_from_this(), race, entry.addr));
  spawn_task(exec, "dial a looked-up address", dial_looked_up(shared_from_this(), race, entry.id, entry.addr));
  std::optional<Error> stored_error;
  for (int pending = 2; pending > 0; --pending) {
    auto attempt = co_await race->results.async_receive(asio::use_awaitable);
    if (attempt.connection) {
      race->settled = true;
      race->stored_failed.try_send(asio::error_code{}, true);
      if (attempt.fresh) {
        spdlog::info("address of a paired device found through the lookup remote={}", entry.id.to_string());
        if (auto saved = config.peers->set_address(entry.id, *attempt.fresh); !saved)
          spdlog::warn("could not store the looked-up address: {} remote={}", saved.error().text(),
                       entry.id.to_string());
      }
      co_return std::move(*attempt.connection);
    }
    if (attempt.via_lookup) {
      spdlog::debug("address lookup did not help: {} remote={}", attempt.connection.error().text(),
                    entry.id.to_string());
    } else {
      stored_error = attempt.connection.error();
      race->stored_failed.try_send(asio::error_code{}, true);
    }
  }
  co_return fail(entry.device.name + " is not reachable", std::move(*stored_error));
}

asio::awaitable<void> Node::dial_stored(std::shared_ptr<Node> self, std::shared_ptr<DialRace> race,
                                        NodeAddress stored) {
  auto connection = co_await self->endpoint_->connect(to_net(stored), std::string(tavro_alpn));
  DialRace::Attempt attempt;
  if (connection) {
    attempt.connection = std::move(*connection);
  } else {
    attempt.connection = std::unexpected(from_net(connection.error()));
  }
  race->results.try_send(asio::error_code{}, std::move(attempt));
}

asio::awaitable<void> Node::dial_looked_up(std::shared_ptr<Node> self, std::shared_ptr<DialRace> race, PeerId peer,
                                           NodeAddress stored) {
  DialRace::Attempt attempt;
  attempt.via_lookup = true;
  asio::steady_timer head_start(self->exec, self->config.lookup_race_delay);
  co_await (race->stored_failed.async_receive(asio::use_awaitable) || head_start.async_wait(asio::use_awaitable));
  if (race->settled) {
    attempt.connection = fail("connected before the lookup");
    race->results.try_send(asio::error_code{}, std::move(attempt));
    co_return;
  }
  auto& seen = *self->config.seen_records;
  auto outcome = co_await resolve_address(self->exec, self->lookups, peer, seen.highest(peer));
  if (outcome.record) {
    if (auto noted =
            seen.note(peer, outcome.record->seq, [&](const PeerId& id) { return self->peers().is_paired(id); });
        !noted)
      spdlog::warn("could not store the address record's sequence number: {} remote={}", noted.error().text(),
                   peer.to_string());
  }
  if (!outcome.record) {
    std::string why = "no address record";
    for (const auto& problem : outcome.problems) why += "; " + problem;
    attempt.connection = fail(why);
  } else if (outcome.record->addr == stored) {
    attempt.connection = fail("the address record names the stored address");
  } else if (race->settled) {
    attempt.connection = fail("connected before the lookup");
  } else {
    auto connection = co_await self->endpoint_->connect(to_net(outcome.record->addr), std::string(tavro_alpn));
    if (connection) {
      attempt.connection = std::move(*connection);
      attempt.fresh = outcome.record->addr;
    } else {
      attempt.connection = fail("connecting to the looked-up address failed", from_net(connection.error()));
    }
  }
  race->results.try_send(asio::error_code{}, std::move(attempt));
}

std::optional<bool> Node::last_path_relayed(const PeerId& peer) const {
  std::lock_guard lock(paths_mutex);
  auto it = last_paths.find(peer);
  if (it == last_paths.end()) return std::nullopt;
  return it->second.relayed();
}

PeerPath Node::current_path(const PeerId& peer) const {
  std::lock_guard lock(paths_mutex);
  auto it = last_paths.find(peer);
  if (it == last_paths.end() || it->second.is_closed() || it->second.quiet_for() >= live_silence)
    return {PeerPath::Route::not_connected, std::nullopt};
  return {it->second.relayed() ? PeerPath::Route::relayed : PeerPath::Route::direct, it->second.rtt()};
}

void Node::note_path(const PeerId& peer, const net::Connection& connection) {
  // Anyone may connect, so devices that are not paired are remembered only
  // while there is room; paired ones always are.
  constexpr std::size_t max_remembered_paths = 256;
  std::lock_guard lock(paths_mutex);
  if (last_paths.size() >= max_remembered_paths && !last_paths.contains(peer)) {
    std::erase_if(last_paths, [this](const auto& entry) { return !config.peers->is_paired(entry.first); });
    if (last_paths.size() >= max_remembered_paths && !config.peers->is_paired(peer)) return;
  }
  last_paths.insert_or_assign(peer, connection.watch());
}

std::optional<net::Connection> Node::cached_connection(const PeerId& peer) {
  std::lock_guard guard(cache_lock);
  auto it = cache.find(peer);
  if (it == cache.end()) return std::nullopt;
  // A connection silent for long may be to a device that went away without
  // a word: a fresh dial tells.
  if (!it->second.is_closed() && it->second.watch().quiet_for() < live_silence) return it->second;
  cache.erase(it);
  return std::nullopt;
}

// Both wait for a connection attempt to the device that is under way, so
// what they put in or take out is not undone by its end.
asio::awaitable<void> Node::cache_connection(PeerId peer, net::Connection connection) {
  note_path(peer, connection);
  const KeyedTurn<PeerId> turn = co_await take_turn(dial_turns, peer);
  std::lock_guard guard(cache_lock);
  cache.insert_or_assign(peer, std::move(connection));
}

asio::awaitable<void> Node::drop_connection(PeerId peer, std::uint64_t code, std::string reason) {
  const KeyedTurn<PeerId> turn = co_await take_turn(dial_turns, peer);
  std::lock_guard guard(cache_lock);
  if (auto it = cache.find(peer); it != cache.end()) {
    it->second.close(code, reason);
    cache.erase(it);
  }
}

asio::awaitable<Result<Response>> Node::ask(QuicStream& io, const Request& request) {
  if (auto written = co_await write_message(io, request); !written) co_return std::unexpected(written.error());
  // A peer that has read the whole request may answer and drop its end
  // before our close goes out; its answer is what counts, so a failed close
  // is not a failure of the request.
  (void)co_await io.finish();
  asio::steady_timer deadline(exec, config.answer_deadline);
  auto raced = co_await (read_response(io) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return fail("peer did not answer");
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<Result<void>> Node::request(PeerId peer, Request::Content content) {
  if (content.text.size() > max_content_bytes) co_return fail(ErrorCode::TooLarge);
  ++activity_count;
  if (!content.id) content.id = random_array<std::tuple_size_v<ContentId>>();
  const Request request{std::move(content)};
  Result<Response> response = fail("not sent");
  for (bool retried = false;; retried = true) {
    auto reached = co_await reach(peer);
    if (!reached) co_return std::unexpected(reached.error());
    auto stream = co_await reached->connection.open_bi();
    // A cached connection that closed since it was looked at carried nothing.
    if (!stream && !retried && reached->reused && reached->connection.is_closed()) continue;
    if (!stream) co_return std::unexpected(from_net(stream.error()));
    QuicStream io{std::move(*stream)};
    response = co_await ask(io, request);
    if (response) {
      co_await await_answer_end(io, answer_end_limit);
      break;
    }
    if (!retried && worth_a_fresh_connection(*reached, io.stream)) {
      spdlog::debug(
          "the cached connection was gone before the request reached the device, trying a new one: {} "
          "remote={}",
          response.error().text(), peer.to_string());
      continue;
    }
    if (io.stream.peer_acknowledged_any()) co_return std::unexpected(unconfirmed(response.error()));
    co_return std::unexpected(response.error());
  }
  if (std::holds_alternative<Response::Ok>(response->value)) co_return Result<void>{};
  if (auto* rejected = std::get_if<Response::Rejected>(&response->value)) co_return fail(rejected->reason);
  co_return fail("unexpected response " + debug_render(*response));
}

std::shared_ptr<TransferControl> Node::register_transfer(const TransferId& id) {
  ++activity_count;
  auto control = std::make_shared<TransferControl>(exec);
  std::lock_guard guard(transfers_lock);
  if (!transfers.try_emplace(id, control).second) return nullptr;
  return control;
}

std::size_t Node::running_transfers() const {
  std::lock_guard guard(transfers_lock);
  return transfers.size();
}

void Node::unregister_transfer(const TransferId& id) {
  std::lock_guard guard(transfers_lock);
  transfers.erase(id);
}

bool Node::cancel_transfer(const TransferId& id) {
  std::shared_ptr<TransferControl> control;
  {
    std::lock_guard guard(transfers_lock);
    auto it = transfers.find(id);
    if (it == transfers.end()) return false;
    control = it->second;
  }
  control->cancel();
  return true;
}

void Node::outgoing_started(const PeerId& peer) {
  std::lock_guard guard(outgoing_lock);
  ++outgoing[peer].running;
}

void Node::outgoing_ended(const PeerId& peer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard guard(outgoing_lock);
  auto& activity = outgoing[peer];
  --activity.running;
  activity.last_ended = now;
}

std::optional<std::chrono::steady_clock::time_point> Node::outgoing_idle_since(const PeerId& peer) const {
  std::lock_guard guard(outgoing_lock);
  auto it = outgoing.find(peer);
  if (it == outgoing.end()) return std::chrono::steady_clock::time_point{};
  if (it->second.running > 0) return std::nullopt;
  return it->second.last_ended;
}

std::optional<Node::ItemId> Node::unconfirmed_send(const PeerId& peer, const ItemKey& item) {
  std::lock_guard guard(unconfirmed_lock);
  return unconfirmed_sends.find({peer, item}, std::chrono::steady_clock::now());
}

void Node::note_send_outcome(const PeerId& peer, const ItemKey& item, const ItemId& id, const Result<void>& outcome) {
  std::lock_guard guard(unconfirmed_lock);
  if (outcome) {
    unconfirmed_sends.forget({peer, item});
  } else if (outcome.error().failure_kind() == FailureKind::unconfirmed) {
    unconfirmed_sends.remember({peer, item}, id, std::chrono::steady_clock::now());
  }
}

bool TransferControl::cancel() {
  if (cancelled.exchange(true)) return false;
  signal.try_send(asio::error_code{}, true);
  return true;
}

}  // namespace tavro
