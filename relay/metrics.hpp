#pragma once

// The relay's counters, readable from any thread, and their Prometheus text.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::relay {

// Why a packet was not forwarded.
// queue_full: the receiver's own queue was full; memory: all queues together
// were at their budget and this receiver's was the biggest.
enum class DropReason { queue_full, no_peer, memory, count_ };
// Why a connection was refused or closed by the relay.
enum class CloseReason {
  per_address,  // too many connections from one address
  full,         // the client cap was reached
  accept_rate,  // its source opened connections faster than allowed
  crowded,      // not yet proven, and dropped for a newer connection

  bad_request,        // not our HTTP upgrade
  handshake_timeout,  // TLS, the upgrade or Auth took too long
  tls_failed,         // the TLS handshake failed
  bad_auth,           // signature wrong or made for another relay
  not_allowed,        // the key is not on the allow-list
  protocol_error,     // a frame out of place, unknown or malformed
  frame_too_large,    // a frame longer than the limit
  replaced,           // a newer connection took the key
  idle,               // silent past the idle deadline
  shutting_down,      // the relay is draining
  count_
};

std::string_view name_of(DropReason reason);
std::string_view name_of(CloseReason reason);

struct Metrics {
  std::atomic<uint64_t> connections{0};  // open TCP connections, any state
  std::atomic<uint64_t> clients{0};      // authenticated connections
  std::atomic<uint64_t> accepted_total{0};
  std::atomic<uint64_t> packets_forwarded{0};
  std::atomic<uint64_t> bytes_forwarded{0};  // datagram bytes
  std::atomic<uint64_t> queued_bytes{0};     // waiting to be written, over all clients
  std::atomic<uint64_t> throttled_total{0};  // reads held back by a token bucket
  std::atomic<uint64_t> lookup_stored_total{0};     // records accepted by the lookup service
  std::atomic<uint64_t> lookup_refused_total{0};    // records refused: malformed, forged, stale, not newer
  std::atomic<uint64_t> lookup_throttled_total{0};  // lookup requests over their address's rate
  std::atomic<uint64_t> dns_answered_total{0};      // DNS queries answered
  std::atomic<uint64_t> dns_throttled_total{0};     // DNS queries or connections over their address's limits
  std::atomic<uint64_t> binding_answered_total{0};   // binding requests answered
  std::atomic<uint64_t> binding_refused_total{0};    // datagrams on the binding port that were no fit request
  std::atomic<uint64_t> binding_throttled_total{0};  // binding requests over their address's rate
  std::array<std::atomic<uint64_t>, size_t(DropReason::count_)> dropped{};
  std::array<std::atomic<uint64_t>, size_t(CloseReason::count_)> closed{};

  void drop(DropReason r) { dropped[size_t(r)].fetch_add(1, std::memory_order_relaxed); }
  void close(CloseReason r) { closed[size_t(r)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t dropped_by(DropReason r) const { return dropped[size_t(r)].load(); }
  uint64_t closed_by(CloseReason r) const { return closed[size_t(r)].load(); }
};

// Prometheus text exposition format, version 0.0.4.
std::string render_metrics(const Metrics& m);

}  // namespace tavro::relay
