// Endpoint-wide work on the network thread: handing connections to the
// acceptor, racing candidate paths on connect, and shutting down.

#include <fmt/format.h>

#include "endpoint/core.hpp"
#include "endpoint/discovery.hpp"
#include "endpoint/race.hpp"

namespace tavro::net {

void hand_to_acceptor(EndpointCore& core, QuicConn& c) {
  if (core.closed) {
    conn_close(c, 0, "endpoint closed");
    return;
  }
  c.handed_out = true;
  ConnTicket ticket{c.weak_from_this(), c.info};
  // A waiting accept takes the ticket directly, and it is queued only when nobody waits.
  // Endpoint::accept in turn waits only when the queue is empty, so a ready connection and a
  // waiter do not sit side by side.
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
  });
}

void close_endpoint(EndpointCore& core) {
  if (core.closed) return;
  core.closed = true;
  if (core.discovery) stop_discovery(*core.discovery);
  for (auto& waiter : std::exchange(core.accept_waiters, {})) waiter(std::optional<ConnTicket>());
  std::vector<std::shared_ptr<QuicConn>> all;
  for (auto& [p, c] : core.conns) all.push_back(c);
  for (auto& c : all) conn_close(*c, 0, "endpoint closed");
  core.accept_ready.clear();
}

void shutdown_core(EndpointCore& core) {
  close_endpoint(core);
  for (auto& sock : core.sockets) {
    std::error_code ec;
    sock->socket.close(ec);
  }
  // Needed because the work guard in the thread would otherwise keep run() going.
  core.io.stop();
}

EndpointCore::~EndpointCore() {
  // There is no thread to stop when bind failed before starting it. After the join, nothing on the
  // network thread can touch conns any more.
  if (thread.joinable()) {
    asio::post(io, [this] { shutdown_core(*this); });
    thread.join();
  }
  // Connections go before the context their timers belong to.
  conns.clear();
}

}  // namespace tavro::net
