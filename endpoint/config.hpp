#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "endpoint/error.hpp"
#include "endpoint/node_address.hpp"
#include "endpoint/relay_options.hpp"

namespace tavro::net {

// Seeded damage to outgoing datagrams, so loss and reordering can be tested
// in-process and repeatably. Fractions are between 0 and 1.
struct FaultConfig {
  double drop = 0;       // never sent
  double duplicate = 0;  // sent twice
  double reorder = 0;    // held back and sent after the next datagram
  double delay = 0;      // sent `delay_by` later
  std::chrono::milliseconds delay_by{20};
  uint64_t seed = 1;

  bool any() const { return drop > 0 || duplicate > 0 || reorder > 0 || delay > 0; }
};

// Hooks that only tests set.
struct TestHooks {
  FaultConfig faults;
  bool client_presents_no_key = false;  // outgoing handshakes offer no certificate
  // Every peer counts as seen by local discovery, which cannot run on
  // loopback, where these tests live.
  bool every_peer_on_local_network = false;
  // Told as direct-path candidates instead of this endpoint's own addresses:
  // a peer that claims someone else's.
  std::vector<asio::ip::udp::endpoint> told_candidates;
};

struct EndpointConfig {
  std::array<uint8_t, 32> secret_key{};  // Ed25519 seed; the public key is the id
  std::vector<std::string> alpns;        // accepted on incoming connections
  std::string discovery_service;         // mDNS service name, e.g. "tavro"
  bool local_discovery = true;           // always off when bound to a loopback address
  std::optional<asio::ip::address> bind_address;  // none: every interface, IPv4 and IPv6
  uint16_t port = 0;                              // 0: any free port
  // Relay servers ("https://host:port/"), all kept connected; the nearest
  // is the home relay named in this endpoint's address.
  std::vector<std::string> relays;
  // A PEM file of extra trust anchors for relay certificates, beside the
  // system's CA store.
  std::string relay_ca_file;
  RelayClientOptions relay_client;

  std::chrono::milliseconds idle_timeout{30'000};
  // Keep-alive every third of the idle timeout, so a cached connection stays
  // usable (and NAT bindings live) while nothing is sent.
  bool keep_alive = true;
  std::chrono::milliseconds handshake_timeout{10'000};
  // Delay between starting attempts over successive candidate paths.
  std::chrono::milliseconds connect_stagger{200};

  uint64_t max_streams_per_connection = 128;  // concurrent incoming bidirectional streams
  size_t max_connections = 512;               // per endpoint; further handshakes are ignored
  // Incoming connections from one IP address (in any state), and incoming
  // handshakes in progress at once; further handshakes are ignored, so one
  // sender cannot take every slot.
  size_t max_connections_per_address = 16;
  size_t max_handshakes = 64;
  uint64_t stream_window = 16ull << 20;       // receive window per stream, fixed
  uint64_t connection_window = 32ull << 20;   // receive window per connection, fixed
  size_t send_buffer = 8u << 20;              // unacknowledged bytes held per stream
  // Unacknowledged bytes held by all of a connection's streams together, so
  // many streams at once do not each hold a full send_buffer; each stream may
  // still hold stream_send_reserve whatever the others hold.
  size_t connection_send_buffer = 32u << 20;
  size_t stream_send_reserve = 256u << 10;
  // Ack-eliciting packets received before an ACK is sent at once (else the
  // ACK waits for the ack delay). Larger values save the receiver work.
  size_t ack_threshold = 2;
  bool pacing = true;  // spread packets over the RTT instead of bursting a window

  // Told, on the network thread, of every incoming handshake that failed:
  // the peer's address and why. Must not block.
  std::function<void(const std::string& remote, const NetError& error)> on_failed_handshake;
  // Told, on the network thread, when a relay connection comes up (`up`) or
  // goes down (with why; a reconnect follows). Must not block.
  std::function<void(const std::string& relay, bool up, const std::string& message)> on_relay_status;
  // Told, on the network thread, when local discovery hears of a device it
  // did not know, or at addresses it did not know. Must not block.
  std::function<void(const NodeId& id)> on_discovered;
  // Told, on the network thread, when a relay saw this endpoint's packets
  // come from an address ("IP:PORT") other than before. Must not block.
  std::function<void(const std::string& relay, const std::string& address)> on_public_address;
  // Asked, on the network thread, whether a relayed connection with `id`
  // may look for a direct path beneath it, again while it does. Looking
  // tells the peer this endpoint's addresses and sends probes wherever the
  // peer says it is, so only a trusted peer may; unset, none may. Must not
  // block.
  std::function<bool(const NodeId& id)> direct_paths_with;

  TestHooks test;
};

}  // namespace tavro::net
