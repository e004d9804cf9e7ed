/*
 * In a build without the DHT, `config` stays untouched; only enabled settings leave a log line.
 */
#include <spdlog/spdlog.h>

#include "desktop/app/dht_setup.hpp"

namespace tavro {

void add_dht(NodeConfig&, asio::any_io_executor, const DhtSettings& settings, const std::optional<asio::ip::address>&) {
  if (settings.enabled) spdlog::info("the DHT is not in this build; address records go to the lookup services only");
}

}  // namespace tavro
