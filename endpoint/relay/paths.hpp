#pragma once

// The addresses ngtcp2 sees for packets that travel through a relay. Each
// (relay, key) pair gets a slot and, from it, a synthetic IPv6 socket
// address inside 100::/64, the discard-only prefix (RFC 6666), which no
// real peer can ever send from or be reached at. The endpoint turns packets
// for such an address into relay frames and relay frames into packets from
// it, so QUIC runs unchanged over the relay, one path per (relay, key).
//
// Every packet to a slot's address is routed by the endpoint, so a slot's
// packets can later be sent straight to a route found beneath QUIC without
// ngtcp2 ever seeing a new path.

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/node_address.hpp"

namespace tavro::net {

// Whether `sa` lies in the synthetic range (real sockets drop such sources,
// and connecting never dials one as a direct address).
bool is_relay_address(const sockaddr_storage& sa);
bool is_relay_address(const asio::ip::udp::endpoint& e);

// The local side of every relayed path.
sockaddr_storage relay_local_address();

struct RelayPath {
  std::string relay;  // the relay's URL text
  NodeId key{};
  std::chrono::steady_clock::time_point last_used;
};

class RelayPaths {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` slots at most. A slot unused for `reuse_after` may be given to
  // another pair; one in use never is, so a busy table refuses new pairs
  // rather than break a live connection.
  RelayPaths(size_t capacity, std::chrono::milliseconds reuse_after);

  // The address for (relay, key), making a slot when there is none; none
  // when the table is full of slots still in use.
  std::optional<sockaddr_storage> address_for(const std::string& relay, const NodeId& key, Clock::time_point now);
  // The pair behind `sa` (and marks it used), or none for an address that
  // is not, or no longer, a slot's.
  const RelayPath* find(const sockaddr_storage& sa, Clock::time_point now);

  size_t size() const;

 private:
  struct Slot {
    std::optional<RelayPath> path;
    uint16_t generation = 0;
  };
  sockaddr_storage address_of(size_t index) const;

  size_t capacity_;
  std::chrono::milliseconds reuse_after_;
  std::vector<Slot> slots_;
  std::map<std::pair<std::string, NodeId>, size_t> index_;
};

}  // namespace tavro::net
