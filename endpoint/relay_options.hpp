#pragma once

#include <chrono>
#include <cstddef>

namespace tavro::net {

// How a relay connection is kept.
struct RelayClientOptions {
  std::chrono::milliseconds connect_deadline{10'000};  // TCP + TLS + upgrade + authentication
  std::chrono::milliseconds ping_interval{15'000};
  // The wait before the next attempt doubles after each failure up to
  // max_backoff, plus up to a quarter more at random: a relay that is back is
  // found within about five seconds, and a dead one gets at most about a
  // dozen attempts a minute from each device.
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{4'000};
  // Bytes waiting to go out to the relay; a datagram beyond it is dropped,
  // which QUIC recovers like any loss.
  size_t send_queue_limit = 4u << 20;
  // Datagrams held while (re)connecting.
  size_t pending_limit = 64;
};

}  // namespace tavro::net
