#pragma once

// Which relay servers and address lookup services the program uses: from
// TAVRO_RELAYS / TAVRO_LOOKUP (comma-separated) when set, else from the data
// folder's "relays" / "lookup" file (one entry a line, "#" starts a
// comment). Relays are "https://host:port/" URLs; a lookup entry is such a
// URL (a lookup service, published to and asked) or "dns://IP[:PORT]/ZONE"
// (a DNS server, only asked). There is no default.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/lookup/dns_lookup_url.hpp"

namespace tavro {

struct ServerSettings {
  std::vector<std::string> urls;
  // One line per entry that was left out, or a file that could not be read.
  std::vector<std::string> errors;
};

struct LookupSettings {
  std::vector<std::string> urls;  // lookup services over HTTPS
  std::vector<DnsLookupServer> dns;
  std::vector<std::string> errors;
};

ServerSettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir);
LookupSettings read_lookup_settings(const std::optional<std::string>& lookup_env,
                                    const std::filesystem::path& data_dir);

}  // namespace tavro
