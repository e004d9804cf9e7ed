#include "endpoint/nat/direct_paths.hpp"

#include <sodium.h>

#include <algorithm>

#include "endpoint/nat/mapped_address.hpp"
#include "endpoint/relay/client.hpp"
#include "endpoint/relay/hub.hpp"
#include "endpoint/relay/paths.hpp"
#include "endpoint/thread/core.hpp"

namespace tavro::net {
namespace {

using Clock = DirectRoute::Clock;
using namespace std::chrono_literals;

constexpr auto probe_tick = 100ms;
// Right after a relayed connection starts (or loses its direct path) both
// ends probe quickly, so the path is found within a second or two where
// there is one; afterwards slowly, in case a NAT opens up later.
constexpr auto fast_round = 250ms;
constexpr auto fast_for = 5s;
constexpr auto slow_round = 5s;
// While a direct path is used a probe goes along it twice a second, and
// only answers keep it: they prove both directions, where packets coming
// in prove only one, and a path that works one way only must be left.
constexpr auto direct_round = 500ms;
constexpr auto max_quiet = 3s;
constexpr auto probe_answer_wait = 3s;
constexpr size_t max_probe_asks = 4 * max_path_candidates;
constexpr size_t max_proven = 8;
// Probes answered per path and second: a peer replaying probes from forged
// sources gets no more than this towards them.
constexpr size_t answers_per_second = 64;

void schedule(DirectPaths& d);

std::vector<asio::ip::udp::endpoint> own_candidates(const DirectPaths& d) {
  std::vector<asio::ip::udp::endpoint> out;
  auto add = [&out](const asio::ip::udp::endpoint& e) {
    if (out.size() < max_path_candidates && !is_relay_address(e) && !e.address().is_unspecified() &&
        std::find(out.begin(), out.end(), e) == out.end())
      out.push_back(e);
  };
  // What the relays saw first: behind a NAT it is the one that can work.
  if (d.core.mapped)
    for (const auto& e : mapped_addresses(*d.core.mapped)) add(e);
  for (const auto& e : direct_addresses(d.core)) add(e);
  return out;
}

bool usable_candidate(const asio::ip::udp::endpoint& e) {
  return e.port() != 0 && !e.address().is_unspecified() && !e.address().is_multicast() && !is_relay_address(e);
}

void send_to(DirectPaths& d, size_t socket_index, const asio::ip::udp::endpoint& to, const std::vector<uint8_t>& bytes) {
  if (socket_index >= d.core.sockets.size()) return;
  auto local = sockaddr_of(d.core.sockets[socket_index]->local);
  send_on_socket(d.core, socket_index, local, sockaddr_of(to), bytes.data(), bytes.size(), bytes.size());
}

void send_candidates(DirectPaths& d, DirectRoute& r) {
  if (!d.core.relays) return;
  auto bytes = seal_path_message(r.key, PathTag{}, PathCandidates{r.own_tag, own_candidates(d)});
  // Straight to the relay, whatever route the path's QUIC packets take.
  relay_send(*d.core.relays, sockaddr_of(r.relay_path), bytes.data(), bytes.size(), bytes.size());
}

void probe(DirectPaths& d, DirectRoute& r, const asio::ip::udp::endpoint& to) {
  if (!r.peer_tag || r.asks.size() >= max_probe_asks || !usable_candidate(to)) return;
  auto socket_index = socket_for(d.core, to);
  if (!socket_index) return;
  DirectRoute::Ask ask;
  randombytes_buf(ask.transaction.data(), ask.transaction.size());
  ask.to = to;
  ask.sent = Clock::now();
  send_to(d, *socket_index, to, seal_path_message(r.key, *r.peer_tag, PathProbe{ask.transaction, r.own_tag}));
  r.asks.push_back(ask);
}

void mark_connections(DirectPaths& d, const DirectRoute& r) {
  for (auto& [p, c] : d.core.conns)
    if (endpoint_of(c->remote_sa) == r.relay_path) c->info->relayed = !r.direct;
}

// Forgets that `e` proved to be `r`'s peer; another path to the same
// device may have claimed the address since.
void unprove(DirectPaths& d, const DirectRoute& r, const asio::ip::udp::endpoint& e) {
  if (auto it = d.by_proven.find(e); it != d.by_proven.end() && it->second == &r) d.by_proven.erase(it);
}

void prove(DirectPaths& d, DirectRoute& r, const asio::ip::udp::endpoint& from) {
  d.by_proven[from] = &r;
  if (std::find(r.proven.begin(), r.proven.end(), from) != r.proven.end()) return;
  if (r.proven.size() >= max_proven) {
    auto old = std::find_if(r.proven.begin(), r.proven.end(), [&r](const auto& e) { return e != r.direct; });
    unprove(d, r, *old);
    r.proven.erase(old);
  }
  r.proven.push_back(from);
}

void go_direct(DirectPaths& d, DirectRoute& r, size_t socket_index, const asio::ip::udp::endpoint& to) {
  r.direct = to;
  r.direct_socket = socket_index;
  r.last_direct = Clock::now();
  r.next_round = r.last_direct + direct_round;
  mark_connections(d, r);
}

void back_to_relay(DirectPaths& d, DirectRoute& r, Clock::time_point now) {
  r.direct.reset();
  r.fast_until = now + fast_for;
  r.next_round = now;
  mark_connections(d, r);
}

void round(DirectPaths& d, DirectRoute& r, Clock::time_point now) {
  std::erase_if(r.asks, [now](const auto& a) { return now - a.sent > probe_answer_wait; });
  if (r.direct && now - r.last_direct > max_quiet) back_to_relay(d, r, now);
  if (now < r.next_round) return;
  if (r.direct) {
    probe(d, r, *r.direct);
    r.next_round = now + direct_round;
    return;
  }
  send_candidates(d, r);
  for (const auto& to : r.peer_candidates) probe(d, r, to);
  r.next_round = now + (now < r.fast_until ? fast_round : slow_round);
}

void schedule(DirectPaths& d) {
  d.ticking = true;
  d.timer.expires_after(probe_tick);
  d.timer.async_wait([dp = &d](std::error_code ec) {
    if (ec || dp->core.closed) return;
    auto now = Clock::now();
    for (auto& [path, route] : dp->routes) round(*dp, *route, now);
    if (dp->routes.empty()) {
      dp->ticking = false;
      return;
    }
    schedule(*dp);
  });
}

void take_candidates(DirectPaths& d, DirectRoute& r, const PathCandidates& m) {
  bool first = !r.peer_tag;
  r.peer_tag = m.tag;
  r.peer_candidates.clear();
  for (const auto& e : m.addresses)
    if (usable_candidate(e)) r.peer_candidates.push_back(e);
  if (r.direct || !first) return;
  // The peer's first word: it may have missed ours, sent before its side
  // of the connection was ready, and both can probe at once.
  auto now = Clock::now();
  r.next_round = now;
  round(d, r, now);
}

void take_probe(DirectPaths& d, DirectRoute& r, size_t socket_index, const asio::ip::udp::endpoint& from,
                const PathProbe& m) {
  auto now = Clock::now();
  if (now - r.answers_since >= 1s) {
    r.answers_since = now;
    r.answers = 0;
  }
  if (r.answers >= answers_per_second) return;
  ++r.answers;
  if (!r.peer_tag) r.peer_tag = m.reply_to;
  prove(d, r, from);
  send_to(d, socket_index, from, seal_path_message(r.key, m.reply_to, PathAnswer{m.transaction, from}));
  // The peer reached us from there, so that way may work back too (behind
  // a NAT it may be an address neither of us knew): probe it now.
  bool asked = std::any_of(r.asks.begin(), r.asks.end(), [&from](const auto& a) { return a.to == from; });
  if (!r.direct && !asked) probe(d, r, from);
}

void take_answer(DirectPaths& d, DirectRoute& r, size_t socket_index, const asio::ip::udp::endpoint& from,
                 const PathAnswer& m) {
  auto ask = std::find_if(r.asks.begin(), r.asks.end(),
                          [&](const auto& a) { return a.transaction == m.transaction && a.to == from; });
  if (ask == r.asks.end()) return;
  r.asks.erase(ask);
  prove(d, r, from);
  if (!r.direct) {
    go_direct(d, r, socket_index, from);
  } else if (*r.direct == from) {
    r.last_direct = Clock::now();
  }
}

}  // namespace

DirectPaths::DirectPaths(EndpointCore& c, const SigningSeed& s) : core(c), seed(s.seed), timer(c.io) {}

DirectPaths::~DirectPaths() { sodium_memzero(seed.data(), seed.size()); }

bool watch_relay_path(DirectPaths& d, const sockaddr_storage& relay_path, const NodeId& peer) {
  auto path = endpoint_of(relay_path);
  if (auto it = d.routes.find(path); it != d.routes.end()) return it->second->direct.has_value();
  auto key = path_key(d.seed, peer);
  if (!key) return false;
  auto r = std::make_unique<DirectRoute>();
  r->relay_path = path;
  r->peer = peer;
  r->key.shared = key->shared;
  do {
    randombytes_buf(r->own_tag.data(), r->own_tag.size());
  } while (d.by_tag.contains(r->own_tag));
  r->next_round = Clock::now();
  r->fast_until = r->next_round + fast_for;
  d.by_tag[r->own_tag] = r.get();
  auto& route = *r;
  d.routes[path] = std::move(r);
  round(d, route, route.next_round);
  if (!d.ticking) schedule(d);
  return false;
}

void drop_unused_paths(DirectPaths& d) {
  for (auto it = d.routes.begin(); it != d.routes.end();) {
    bool used = std::any_of(d.core.conns.begin(), d.core.conns.end(), [&](const auto& entry) {
      return entry.second->phase != QuicConn::Phase::finished && endpoint_of(entry.second->remote_sa) == it->first;
    });
    if (used) {
      ++it;
      continue;
    }
    for (const auto& e : it->second->proven) unprove(d, *it->second, e);
    d.by_tag.erase(it->second->own_tag);
    it = d.routes.erase(it);
  }
}

void stop_direct_paths(DirectPaths& d) {
  d.timer.cancel();
  d.ticking = false;
  d.by_proven.clear();
  d.by_tag.clear();
  d.routes.clear();
}

void take_path_message(DirectPaths& d, size_t socket_index, const sockaddr_storage& from,
                       std::span<const uint8_t> datagram) {
  auto sender = endpoint_of(from);
  if (is_relay_address(from)) {
    // Candidates come through the relay, on the path they are about.
    auto it = d.routes.find(sender);
    if (it == d.routes.end()) return;
    auto message = open_path_message(it->second->key, datagram);
    if (message && std::holds_alternative<PathCandidates>(*message))
      take_candidates(d, *it->second, std::get<PathCandidates>(*message));
    return;
  }
  auto tag = path_message_tag(datagram);
  if (!tag) return;
  auto it = d.by_tag.find(*tag);
  if (it == d.by_tag.end()) return;
  auto& r = *it->second;
  auto message = open_path_message(r.key, datagram);
  if (!message) return;
  if (auto* p = std::get_if<PathProbe>(&*message)) {
    take_probe(d, r, socket_index, sender, *p);
  } else if (auto* a = std::get_if<PathAnswer>(&*message)) {
    take_answer(d, r, socket_index, sender, *a);
  }
}

std::optional<DirectTarget> direct_target(const DirectPaths& d, const sockaddr_storage& relay_path) {
  if (d.routes.empty()) return std::nullopt;
  auto it = d.routes.find(endpoint_of(relay_path));
  if (it == d.routes.end() || !it->second->direct) return std::nullopt;
  return DirectTarget{it->second->direct_socket, sockaddr_of(*it->second->direct)};
}

std::optional<sockaddr_storage> relay_path_from(const DirectPaths& d, const sockaddr_storage& from) {
  if (d.by_proven.empty()) return std::nullopt;
  auto it = d.by_proven.find(endpoint_of(from));
  if (it == d.by_proven.end()) return std::nullopt;
  return sockaddr_of(it->second->relay_path);
}

void DirectPathsDeleter::operator()(DirectPaths* d) const { delete d; }

}  // namespace tavro::net
