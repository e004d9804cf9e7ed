#pragma once

// Whether this device publishes and looks up address records in the
// Mainline DHT, and through which nodes it joins it. On by default:
// TAVRO_DHT=0 (or "off"), else a first line "off" in the data folder's
// "dht" file, turns it off. TAVRO_DHT_BOOTSTRAP (comma-separated
// "host:port") names the nodes to join through instead of the public
// routers; TAVRO_DHT_PRIVATE=1 marks a private DHT whose nodes share
// address ranges (a lab), where libtorrent's per-range limits would keep
// them apart.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// The usual public routers of the Mainline DHT.
inline constexpr const char* dht_public_routers =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,dht.libtorrent.org:25401";

struct DhtSettings {
  bool enabled = false;
  std::vector<std::string> bootstrap;
  bool private_network = false;
  std::vector<std::string> errors;  // settings that were not understood
};

struct DhtEnvironment {
  std::optional<std::string> dht;        // TAVRO_DHT
  std::optional<std::string> bootstrap;  // TAVRO_DHT_BOOTSTRAP
  std::optional<std::string> private_network;  // TAVRO_DHT_PRIVATE
};

// A value that is neither on ("1", "on") nor off ("0", "off") turns the DHT
// off and is named in `errors`: a wrong word should not make the device
// announce itself. A bootstrap entry that is not "host:port" is left out
// and named.
DhtSettings read_dht_settings(const DhtEnvironment& env, const std::filesystem::path& data_dir);

}  // namespace tavro
