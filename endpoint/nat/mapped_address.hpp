#pragma once

// What the world sees of this endpoint: the address and port each configured
// relay saw its binding requests come from. The requests leave from the QUIC
// sockets themselves, so behind a NAT that keeps one mapping per socket the
// answer is where other devices can send to reach our connections.
//
// Asked on the network thread: soon after start, again every minute, and at
// once when the machine's own addresses change (a new network usually means
// a new mapping). A relay that does not answer is asked again with a growing
// pause.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/nat/binding_message.hpp"
#include "endpoint/relay_url.hpp"

namespace tavro::net {

struct EndpointCore;

struct MappedAddresses {
  using Clock = std::chrono::steady_clock;

  struct Ask {
    BindingTransaction transaction{};
    asio::ip::udp::endpoint to;
    std::string relay;  // its URL text
    Clock::time_point sent{};
  };
  struct Asking {
    RelayUrl url;
    Clock::time_point next{};
    Clock::duration pause{};
  };
  struct Seen {
    asio::ip::udp::endpoint address;
    Clock::time_point at;
  };

  EndpointCore& core;
  asio::steady_timer timer;
  std::vector<Asking> relays;
  std::vector<Ask> asks;  // sent in the last round, not answered yet
  // By (relay URL, IPv4 socket or not).
  std::map<std::pair<std::string, bool>, Seen> seen;
  std::vector<asio::ip::udp::endpoint> local_seen;  // the machine's addresses at the last round

  mutable std::mutex mutex;
  std::vector<asio::ip::udp::endpoint> published;  // guarded by mutex

  MappedAddresses(EndpointCore& core, std::vector<RelayUrl> relays);
};

// On the network thread: starts asking the configured relays.
void start_mapping(MappedAddresses& m);
void stop_mapping(MappedAddresses& m);
// On the network thread: a binding answer that came in from `from`. Ignored
// unless it answers a request we sent there in the current round.
void take_binding_answer(MappedAddresses& m, const asio::ip::udp::endpoint& from, std::span<const uint8_t> datagram);
// From any thread: the distinct addresses the relays saw, freshest first.
std::vector<asio::ip::udp::endpoint> mapped_addresses(const MappedAddresses& m);

}  // namespace tavro::net
