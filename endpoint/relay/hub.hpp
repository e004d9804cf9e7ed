#pragma once

// The endpoint's relay connections and the paths through them, on the
// network thread: a connection to every configured relay (the one with the
// shortest round trip is the home relay, named in this endpoint's address),
// and on demand one to another device's home relay, dropped again once idle.

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "endpoint/relay/client.hpp"
#include "endpoint/relay/paths.hpp"

namespace tavro::net {

struct EndpointCore;

struct RelayHub {
  EndpointCore& core;
  std::shared_ptr<const SigningSeed> seed;
  std::shared_ptr<TlsTrust> trust;  // loaded on first use when no relay is configured
  std::vector<RelayUrl> configured;
  // By "host:port", so two spellings of one relay never make two
  // connections that would replace each other there.
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  RelayPaths paths;
  std::optional<std::string> home;  // key into `clients`
  asio::steady_timer sweeper;

  // Read from other threads.
  std::atomic<bool> home_ready{false};
  mutable std::mutex home_mutex;
  std::optional<std::string> home_url;  // guarded by home_mutex

  RelayHub(EndpointCore& core, std::shared_ptr<const SigningSeed> seed);
};

// Parses the configured relay URLs and the trust anchors. Fails with
// invalid_argument for a URL that does not parse or an unusable CA file.
NetResult<std::unique_ptr<RelayHub>> make_relay_hub(EndpointCore& core, std::shared_ptr<const SigningSeed> seed);
// On the network thread: connects to the configured relays.
void start_relays(RelayHub& hub);
void stop_relays(RelayHub& hub);

// The synthetic address of the path to `id` through the relay at `url`,
// connecting to that relay when it is not one of ours. Fails with
// invalid_argument for a bad URL, unreachable when no path can be made.
NetResult<sockaddr_storage> relay_path_to(RelayHub& hub, const std::string& url, const NodeId& id);
// Sends datagrams of `segment` bytes to a synthetic address. Datagrams for a
// path that no longer exists, or that the relay's queue cannot take, are
// dropped: QUIC recovers them like any loss.
void relay_send(RelayHub& hub, const sockaddr_storage& remote, const uint8_t* data, size_t len, size_t segment);
// Names the relay behind a synthetic address for messages: "via relay URL",
// with why that relay connection is down when it is.
std::string describe_relay_path(RelayHub& hub, const sockaddr_storage& remote);

}  // namespace tavro::net
