#pragma once

// Direct paths beneath relayed connections (hole punching), on the network
// thread.
//
// While a connection runs through a relay, both ends tell each other their
// candidate addresses (their own and those their relays saw) through that
// relay and probe each other's candidates from the QUIC socket. A probe
// passing one NAT opens it for the other side's probes; the first answer
// proves a path both ways. From then on the endpoint sends the packets of
// that relayed path straight to the answering address, and hands packets
// from there to QUIC as if they had come through the relay: ngtcp2 keeps
// its one synthetic path and never sees a migration. This routing lies
// beneath QUIC because only a QUIC client may migrate, and either device
// may be the server.
//
// A direct path whose probes (sent twice a second while it is used) go
// unanswered for a few seconds is given up and the packets go through the
// relay again; probing goes on meanwhile, quickly at first, then slowly.
//
// Only the peer of a live relayed connection gets answers: a probe must be
// sealed under the key shared with that peer, and carry the tag we gave it.
//
// Only a peer the application trusts (`direct_paths_with`, asked again
// every second) takes part: any other learns none of our addresses and
// cannot make us send a probe anywhere; one that loses trust is back on
// the relay. Addresses of the local network are told to, and probed for, a
// peer that local discovery sees on this network only; others get the
// public ones. Probes go to the addresses the peer told, and to those a
// probe sealed by it came from, within one budget for all peers together.

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/node_address.hpp"
#include "endpoint/nat/path_message.hpp"

namespace tavro::net {

struct EndpointCore;
struct SigningSeed;

struct DirectRoute {
  using Clock = std::chrono::steady_clock;
  struct Ask {
    PathTransaction transaction{};
    asio::ip::udp::endpoint to;
    Clock::time_point sent{};
  };

  asio::ip::udp::endpoint relay_path;  // the synthetic address QUIC uses
  NodeId peer{};
  PathKey key;
  PathTag own_tag{};
  std::optional<PathTag> peer_tag;
  std::vector<asio::ip::udp::endpoint> peer_candidates;
  // Addresses that proved to be the peer (a valid probe or answer came from
  // there): packets from them belong to this path.
  std::vector<asio::ip::udp::endpoint> proven;
  std::vector<Ask> asks;
  std::optional<asio::ip::udp::endpoint> direct;  // where packets go now, if not through the relay
  size_t direct_socket = 0;
  Clock::time_point last_direct{};   // `direct` last answered a probe
  Clock::time_point next_round{};
  size_t next_candidate = 0;  // where the next round starts probing, so none starves
  Clock::time_point fast_until{};
  Clock::time_point answers_since{};
  size_t answers = 0;
  // While the peer is not trusted nothing is told, probed or answered; the
  // path wakes once it is.
  bool dormant = true;
};

struct DirectPaths {
  EndpointCore& core;
  std::array<uint8_t, 32> seed{};
  asio::steady_timer timer;
  bool ticking = false;
  std::map<asio::ip::udp::endpoint, std::unique_ptr<DirectRoute>> routes;  // by relay path
  std::map<asio::ip::udp::endpoint, DirectRoute*> by_proven;
  std::map<PathTag, DirectRoute*> by_tag;
  double probe_tokens = 0;  // probes that may go now, over every path
  DirectRoute::Clock::time_point tokens_at{};

  DirectPaths(EndpointCore& core, const SigningSeed& seed);
  ~DirectPaths();
};

// A relayed connection to `peer` on `relay_path` is ready: look for a direct
// path beneath it (once per path). Whether the path goes direct already.
bool watch_relay_path(DirectPaths& d, const sockaddr_storage& relay_path, const NodeId& peer);
// Stops looking for paths no connection uses any more.
void drop_unused_paths(DirectPaths& d);
void stop_direct_paths(DirectPaths& d);

// A path message that came in on socket `socket_index` from `from` (a real
// address, or a relay path for candidates).
void take_path_message(DirectPaths& d, size_t socket_index, const sockaddr_storage& from,
                       std::span<const uint8_t> datagram);

struct DirectTarget {
  size_t socket_index = 0;
  sockaddr_storage remote{};
};
// Where packets for `relay_path` go instead of the relay; none while they
// go through it.
std::optional<DirectTarget> direct_target(const DirectPaths& d, const sockaddr_storage& relay_path);
// The relay path a packet from the real address `from` belongs to, if it
// proved to be a peer's.
std::optional<sockaddr_storage> relay_path_from(const DirectPaths& d, const sockaddr_storage& from);

}  // namespace tavro::net
