#include "desktop/app/dht_setup.hpp"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/dht/lookup.hpp"

namespace tavro {

void add_dht(NodeConfig& config, asio::any_io_executor executor, const DhtSettings& settings,
             const std::optional<asio::ip::address>& bind_address) {
  if (!settings.enabled) return;
  // Nothing of the DHT is reachable from there, and its routers' names
  // would still be asked of DNS.
  if (bind_address && bind_address->is_loopback()) {
    spdlog::info("the DHT is not joined from a loopback address");
    return;
  }
  DhtOptions options;
  // Where the device is bound to one address, so is its DHT node.
  if (bind_address) {
    options.listen = bind_address->is_v6() ? "[" + bind_address->to_string() + "]:0" : bind_address->to_string() + ":0";
  }
  options.bootstrap = settings.bootstrap;
  options.private_network = settings.private_network;
  auto dht = DhtSession::start(options);
  if (!dht) {
    spdlog::error("the DHT is not used: {}", dht.error().text());
    return;
  }
  spdlog::info("DHT node started bootstrap={}", fmt::join(settings.bootstrap, ","));
  config.lookup_sources.push_back(dht_lookup_source(*dht, executor, config.lookup_deadline));
  config.publish_targets.push_back(dht_publish_target(*dht, executor, config.lookup_deadline));
}

}  // namespace tavro
