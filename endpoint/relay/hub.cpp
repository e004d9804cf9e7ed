#include "endpoint/relay/hub.hpp"

#include <fmt/format.h>

#include "endpoint/thread/core.hpp"

namespace tavro::net {
namespace {

// Slots for (relay, key) pairs; a connection keeps its slot busy with
// keep-alives, so only slots idle far longer than any connection are reused.
constexpr size_t path_capacity = 4096;
constexpr std::chrono::minutes path_reuse{5};
// Other devices' home relays this endpoint is a client of at once.
constexpr size_t max_extra_relays = 16;
constexpr std::chrono::seconds sweep_every{15};

std::string key_of(const RelayUrl& url) { return fmt::format("{}:{}", url.host, url.port); }

bool is_configured(const RelayHub& hub, const std::string& key) {
  for (const auto& url : hub.configured)
    if (key_of(url) == key) return true;
  return false;
}

void report(RelayHub& hub, const RelayUrl& url, bool up, const std::string& message) {
  if (hub.core.config.on_relay_status) hub.core.config.on_relay_status(url.text, up, message);
}

// The home relay: the ready configured relay with the shortest round trip.
// A working home is kept unless another is clearly nearer, so the address
// other devices hold does not flap.
void choose_home(RelayHub& hub) {
  using Rtt = std::chrono::microseconds;
  auto rtt_of = [](const RelayClient& c) { return c.rtt().value_or(Rtt::max()); };
  std::optional<std::string> best;
  for (const auto& url : hub.configured) {
    auto it = hub.clients.find(key_of(url));
    if (it == hub.clients.end() || !it->second->ready()) continue;
    if (!best || rtt_of(*it->second) < rtt_of(*hub.clients[*best])) best = it->first;
  }
  if (hub.home && best && *hub.home != *best) {
    auto current = hub.clients.find(*hub.home);
    if (current != hub.clients.end() && current->second->ready()) {
      auto now = rtt_of(*current->second), other = rtt_of(*hub.clients[*best]);
      if (now != Rtt::max() && (other * 5 / 4 >= now || now - other < std::chrono::milliseconds(5))) best = hub.home;
    }
  }
  hub.home = best;
  hub.home_ready = best.has_value();
  std::lock_guard lock(hub.home_mutex);
  hub.home_url = best ? std::optional(hub.clients[*best]->url().text) : std::nullopt;
}

void deliver(RelayHub& hub, const std::string& key, const NodeId& from, std::span<const uint8_t> datagram,
             std::chrono::steady_clock::time_point heard) {
  auto remote = hub.paths.address_for(key, from, heard);
  // A full table of live paths: the packet is dropped like any loss.
  if (!remote) return;
  hub.core.above.take_datagram(hub.core, 0, relay_local_address(), *remote, datagram.data(), datagram.size());
}

NetResult<void> ensure_trust(RelayHub& hub) {
  if (hub.trust) return {};
  auto trust = make_tls_trust(hub.core.config.relay_ca_file);
  if (!trust) return std::unexpected(trust.error());
  hub.trust = std::move(*trust);
  return {};
}

std::shared_ptr<RelayClient> open_client(RelayHub& hub, const RelayUrl& url) {
  auto key = key_of(url);
  RelayClientHandlers h;
  auto* hp = &hub;
  bool configured = is_configured(hub, key);
  h.on_ready = [hp, url, configured] {
    report(*hp, url, true, "");
    if (configured) choose_home(*hp);
  };
  h.on_rtt = [hp, configured] {
    if (configured) choose_home(*hp);
  };
  h.on_lost = [hp, url, configured](const std::string& why) {
    report(*hp, url, false, why);
    if (configured) choose_home(*hp);
  };
  h.on_datagram = [hp, key](const NodeId& from, std::span<const uint8_t> datagram,
                            std::chrono::steady_clock::time_point heard) { deliver(*hp, key, from, datagram, heard); };
  h.on_datagrams_end = [hp] {
    if (!hp->core.closed) hp->core.above.end_batch(hp->core);
  };
  auto client = RelayClient::start(hub.core.io, url, hub.trust, hub.seed, hub.core.config.relay_client, std::move(h));
  hub.clients[key] = client;
  return client;
}

// Drops connections to other devices' relays that nothing used for a while.
void sweep(RelayHub& hub) {
  hub.sweeper.expires_after(sweep_every);
  hub.sweeper.async_wait([hp = &hub](std::error_code ec) {
    if (ec || hp->core.closed) return;
    auto idle_limit = 2 * hp->core.config.idle_timeout;
    auto now = std::chrono::steady_clock::now();
    for (auto it = hp->clients.begin(); it != hp->clients.end();) {
      if (!is_configured(*hp, it->first) && now - it->second->last_used() > idle_limit) {
        it->second->stop();
        it = hp->clients.erase(it);
      } else {
        ++it;
      }
    }
    sweep(*hp);
  });
}

}  // namespace

RelayHub::RelayHub(EndpointCore& c, std::shared_ptr<const SigningSeed> s)
    : core(c), seed(std::move(s)), paths(path_capacity, path_reuse), sweeper(c.io) {}

NetResult<std::unique_ptr<RelayHub>> make_relay_hub(EndpointCore& core, std::shared_ptr<const SigningSeed> seed) {
  auto hub = std::make_unique<RelayHub>(core, std::move(seed));
  for (const auto& text : core.config.relays) {
    auto url = parse_relay_url(text);
    if (!url) return std::unexpected(url.error());
    bool seen = false;
    for (const auto& u : hub->configured) seen = seen || key_of(u) == key_of(*url);
    if (!seen) hub->configured.push_back(*url);
  }
  // A bad anchor file is a configuration error worth failing on at once.
  if (!hub->configured.empty() || !core.config.relay_ca_file.empty()) {
    if (auto trusted = ensure_trust(*hub); !trusted) return std::unexpected(trusted.error());
  }
  return hub;
}

void start_relays(RelayHub& hub) {
  for (const auto& url : hub.configured) open_client(hub, url);
  sweep(hub);
}

void stop_relays(RelayHub& hub) {
  hub.sweeper.cancel();
  for (auto& [key, client] : hub.clients) client->stop();
  hub.clients.clear();
  hub.home.reset();
  hub.home_ready = false;
  std::lock_guard lock(hub.home_mutex);
  hub.home_url.reset();
}

NetResult<sockaddr_storage> relay_path_to(RelayHub& hub, const std::string& text, const NodeId& id) {
  auto url = parse_relay_url(text);
  if (!url) return std::unexpected(url.error());
  if (hub.core.closed) return net_fail(NetErrorKind::endpoint_closed, "the endpoint is closed");
  auto key = key_of(*url);
  if (!hub.clients.contains(key)) {
    size_t extra = 0;
    for (const auto& [k, c] : hub.clients) extra += is_configured(hub, k) ? 0 : 1;
    if (extra >= max_extra_relays) return net_fail(NetErrorKind::unreachable, "too many relays in use");
    if (auto trusted = ensure_trust(hub); !trusted) return std::unexpected(trusted.error());
    open_client(hub, *url);
  }
  auto remote = hub.paths.address_for(key, id, std::chrono::steady_clock::now());
  if (!remote) return net_fail(NetErrorKind::unreachable, "too many relayed paths in use");
  return *remote;
}

void relay_send(RelayHub& hub, const sockaddr_storage& remote, const uint8_t* data, size_t len, size_t segment) {
  const RelayPath* path = hub.paths.find(remote, std::chrono::steady_clock::now());
  if (!path) return;
  auto it = hub.clients.find(path->relay);
  // Dropped while idle for longer than any connection lives: nothing
  // still uses this path.
  if (it == hub.clients.end()) return;
  it->second->send(path->key, std::span<const uint8_t>(data, len), segment);
}

std::string describe_relay_path(RelayHub& hub, const sockaddr_storage& remote) {
  const RelayPath* path = hub.paths.find(remote, std::chrono::steady_clock::now());
  if (!path) return "via a relay";
  auto it = hub.clients.find(path->relay);
  if (it == hub.clients.end()) return "via relay " + path->relay;
  std::string text = "via relay " + it->second->url().text;
  if (!it->second->ready() && !it->second->last_error().empty()) text += ", which is down: " + it->second->last_error();
  return text;
}

void RelayHubDeleter::operator()(RelayHub* h) const { delete h; }

}  // namespace tavro::net
