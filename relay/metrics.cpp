#include "relay/metrics.hpp"

#include <fmt/format.h>

namespace tavro::relay {
namespace {

// Writes the help line, the type line and the sample, in that order. A name "x" with the value 3
// ends in the line "x 3". The help text goes in as it is, so it must not contain a line break.
void series(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

}  // namespace

std::string_view name_of(DropReason reason) {
  switch (reason) {
    case DropReason::queue_full: return "queue_full";
    case DropReason::no_peer: return "no_peer";
    case DropReason::memory: return "memory";
    case DropReason::count_: break;
  }
  return "unknown";
}

std::string_view name_of(CloseReason reason) {
  switch (reason) {
    case CloseReason::per_address: return "per_address";
    case CloseReason::full: return "full";
    case CloseReason::accept_rate: return "accept_rate";
    case CloseReason::crowded: return "crowded";
    case CloseReason::bad_request: return "bad_request";
    case CloseReason::handshake_timeout: return "handshake_timeout";
    case CloseReason::tls_failed: return "tls_failed";
    case CloseReason::bad_auth: return "bad_auth";
    case CloseReason::not_allowed: return "not_allowed";
    case CloseReason::protocol_error: return "protocol_error";
    case CloseReason::frame_too_large: return "frame_too_large";
    case CloseReason::replaced: return "replaced";
    case CloseReason::idle: return "idle";
    case CloseReason::shutting_down: return "shutting_down";
    case CloseReason::count_: break;
  }
  return "unknown";
}

// Gauges are values that can fall again, such as open connections; counters only add up, and their
// names end in _total. A new metric needs the matching type, since monitoring computes rates from
// counters.
std::string render_metrics(const Metrics& m) {
  std::string out;
  series(out, "tavro_relay_connections", "gauge", "Open TCP connections in any state.", m.connections.load());
  series(out, "tavro_relay_clients", "gauge", "Connections whose key is authenticated.", m.clients.load());
  series(out, "tavro_relay_connections_accepted_total", "counter", "TCP connections accepted.",
         m.accepted_total.load());
  series(out, "tavro_relay_packets_forwarded_total", "counter", "Datagrams forwarded.", m.packets_forwarded.load());
  series(out, "tavro_relay_bytes_forwarded_total", "counter", "Datagram bytes forwarded.", m.bytes_forwarded.load());
  series(out, "tavro_relay_queued_bytes", "gauge", "Bytes waiting to be written to clients.", m.queued_bytes.load());
  series(out, "tavro_relay_throttled_total", "counter", "Reads held back by a client's rate limit.",
         m.throttled_total.load());
  series(out, "tavro_relay_lookup_stored_total", "counter", "Address records stored by the lookup service.",
         m.lookup_stored_total.load());
  series(out, "tavro_relay_lookup_refused_total", "counter", "Address records the lookup service refused.",
         m.lookup_refused_total.load());
  series(out, "tavro_relay_lookup_throttled_total", "counter", "Lookup requests refused over an address's rate.",
         m.lookup_throttled_total.load());
  series(out, "tavro_relay_dns_answered_total", "counter", "DNS queries the lookup service answered.",
         m.dns_answered_total.load());
  series(out, "tavro_relay_dns_throttled_total", "counter",
         "DNS queries dropped or TCP connections refused over an address's limits.", m.dns_throttled_total.load());
  series(out, "tavro_relay_binding_answered_total", "counter", "Binding requests answered.",
         m.binding_answered_total.load());
  series(out, "tavro_relay_binding_refused_total", "counter",
         "Datagrams on the binding port that were not a binding request at least as long as its answer.",
         m.binding_refused_total.load());
  series(out, "tavro_relay_binding_throttled_total", "counter", "Binding requests refused over an address's rate.",
         m.binding_throttled_total.load());
  // The family's help and type may appear only once, so they are written here and not through
  // series, which would repeat them for each reason.
  out += "# HELP tavro_relay_packets_dropped_total Datagrams not forwarded, by reason.\n"
         "# TYPE tavro_relay_packets_dropped_total counter\n";
  // Uses the index both as the reason and as the place in `dropped`, so reasons must be numbered
  // from 0 without gaps and count_ must stay last.
  for (size_t i = 0; i < size_t(DropReason::count_); ++i) {
    // Doubled braces print as single ones: with 5 drops the first line ends in
    // {reason="queue_full"} 5. Reasons with a count of 0 are written as well, so their series
    // exist from the start.
    out += fmt::format("tavro_relay_packets_dropped_total{{reason=\"{}\"}} {}\n", name_of(DropReason(i)),
                       m.dropped[i].load());
  }
  out += "# HELP tavro_relay_connections_closed_total Connections the relay refused or closed, by reason.\n"
         "# TYPE tavro_relay_connections_closed_total counter\n";
  for (size_t i = 0; i < size_t(CloseReason::count_); ++i) {
    out += fmt::format("tavro_relay_connections_closed_total{{reason=\"{}\"}} {}\n", name_of(CloseReason(i)),
                       m.closed[i].load());
  }
  return out;
}

}  // namespace tavro::relay
