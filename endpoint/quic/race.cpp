#include "endpoint/quic/race.hpp"

#include <fmt/format.h>

#include <cstring>

#include "endpoint/discovery/discovery.hpp"
#include "endpoint/quic/connection.hpp"
#include "endpoint/relay/hub.hpp"

namespace tavro::net {
namespace {

constexpr std::chrono::milliseconds discovery_wait{2000};
constexpr std::chrono::milliseconds discovery_poll{100};

// One way to try: a direct address, or a relay's synthetic path.
struct Candidate {
  asio::ip::udp::endpoint remote;
  std::string label;                  // how messages name it
  std::optional<std::string> broken;  // why it cannot even be tried
};

struct Race : std::enable_shared_from_this<Race> {
  EndpointCore& core;
  NodeId id;
  std::string alpn;
  std::vector<Candidate> candidates;
  std::vector<std::string> outcomes;
  std::vector<std::weak_ptr<QuicConn>> attempts;
  size_t launched = 0;
  size_t failed = 0;
  bool settled = false;
  asio::steady_timer stagger;
  Completion<ConnTicket> done;

  Race(EndpointCore& c, NodeId i, std::string a, std::vector<Candidate> cands, Completion<ConnTicket> d)
      : core(c), id(i), alpn(std::move(a)), candidates(std::move(cands)), outcomes(candidates.size()),
        attempts(candidates.size()), stagger(c.io), done(std::move(d)) {}

  void close_others(const QuicConn* keep) {
    for (auto& weak : attempts) {
      if (auto c = weak.lock(); c && c.get() != keep) conn_close(*c, 0, "another path won");
    }
  }

  void settle(NetResult<ConnTicket> result) {
    if (settled) return;
    settled = true;
    stagger.cancel();
    done(std::move(result));
  }

  void fail_all() {
    std::string tried;
    for (size_t i = 0; i < candidates.size(); ++i)
      tried += fmt::format("{}{} ({})", i ? ", " : "", candidates[i].label, outcomes[i]);
    settle(net_fail(NetErrorKind::unreachable, fmt::format("could not reach {}: tried {}", to_hex(id), tried)));
  }

  void on_attempt(size_t index, NetResult<void> result) {
    auto conn = attempts[index].lock();
    if (result && conn) {
      if (settled) {
        conn_close(*conn, 0, "another path won");
        return;
      }
      conn->handed_out = true;
      close_others(conn.get());
      settle(ConnTicket{conn, conn->info});
      return;
    }
    outcomes[index] = result ? "closed" : result.error().message;
    ++failed;
    if (settled) return;
    if (failed == candidates.size()) {
      fail_all();
    } else if (launched < candidates.size() && failed == launched) {
      // Every path so far is dead: try the next one now.
      stagger.cancel();
      launch_next();
    }
  }

  void launch_next() {
    if (settled || launched >= candidates.size()) return;
    size_t index = launched++;
    const auto& remote = candidates[index].remote;
    if (candidates[index].broken) {
      on_attempt(index, net_fail(NetErrorKind::unreachable, *candidates[index].broken));
      return;
    }
    // Relayed paths need no socket of their own; 0 is as good as any.
    auto sock = is_relay_address(remote) ? std::optional<size_t>(0) : socket_for(core, remote);
    if (!sock) {
      on_attempt(index, net_fail(NetErrorKind::unreachable, "no socket for its address family"));
      return;
    }
    auto conn = make_client_conn(core, *sock, remote, id, alpn);
    if (!conn) {
      on_attempt(index, std::unexpected(conn.error()));
      return;
    }
    attempts[index] = *conn;
    (*conn)->on_handshake = [self = shared_from_this(), index](NetResult<void> r) { self->on_attempt(index, r); };
    conn_progress(**conn);
    if (launched < candidates.size() && !settled) {
      stagger.expires_after(core.config.connect_stagger);
      stagger.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) self->launch_next();
      });
    }
  }
};

}  // namespace

void start_connect(EndpointCore& core, const NodeAddress& address, const std::string& alpn,
                   Completion<ConnTicket> done, std::chrono::milliseconds waited) {
  if (core.closed) return done(net_fail(NetErrorKind::endpoint_closed, "the endpoint is closed"));
  std::vector<Candidate> candidates;
  auto add = [&](const asio::ip::udp::endpoint& e) {
    // A relayed path is never dialled as if it were an address of the peer's.
    if (is_relay_address(e)) return;
    for (const auto& c : candidates)
      if (c.remote == e) return;
    candidates.push_back({e, to_string(e), std::nullopt});
  };
  for (const auto& e : address.direct) add(e);
  if (core.discovery) {
    auto known = discovered_addresses(*core.discovery, address.id);
    for (const auto& e : known) add(e);
    if (known.empty()) query_for(*core.discovery, address.id);
  }
  if (address.relay_url && core.relays) {
    // Second in line: a direct path that answers at once wins before the
    // relay is tried; one that does not leaves the relay its turn a stagger
    // later.
    Candidate relayed{{}, "via relay " + *address.relay_url, std::nullopt};
    auto path = relay_path_to(*core.relays, *address.relay_url, address.id);
    if (path) {
      std::memcpy(relayed.remote.data(), &*path, sizeof(sockaddr_in6));
    } else {
      relayed.broken = path.error().message;
    }
    candidates.insert(candidates.begin() + static_cast<long>(std::min<size_t>(1, candidates.size())), relayed);
  }
  if (candidates.empty()) {
    if (core.discovery && waited < discovery_wait) {
      // Give local discovery a moment to answer the question just asked.
      auto timer = std::make_shared<asio::steady_timer>(core.io, discovery_poll);
      auto retry = std::make_shared<Completion<ConnTicket>>(std::move(done));
      retry->on_cancel([retry] { (*retry)(net_fail(NetErrorKind::cancelled, "connecting was cancelled")); });
      timer->async_wait([&core, timer, retry, address, alpn, waited](std::error_code) {
        if (!*retry) return;
        start_connect(core, address, alpn, std::move(*retry), waited + discovery_poll);
      });
      return;
    }
    return done(net_fail(NetErrorKind::unreachable, "could not reach " + to_hex(address.id) + ": no address is known"));
  }
  auto race = std::make_shared<Race>(core, address.id, alpn, std::move(candidates), std::move(done));
  race->done.on_cancel([race] {
    race->close_others(nullptr);
    race->settle(net_fail(NetErrorKind::cancelled, "connecting was cancelled"));
  });
  race->launch_next();
}

}  // namespace tavro::net
