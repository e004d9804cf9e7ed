#pragma once

// A DNS server to ask for paired devices' address records, as configured:
// "dns://HOST[:PORT]/ZONE". HOST is the server's IP address (IPv6 in
// brackets): a name would need DNS to find the server that answers DNS.
// PORT defaults to 53; ZONE is the zone the records lie under.

#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

inline constexpr std::string_view dns_lookup_scheme = "dns://";
inline constexpr std::uint16_t dns_default_port = 53;

struct DnsLookupServer {
  std::string text;  // as written, for log lines
  SocketAddress server;
  std::string zone;  // normalized: lower case, no trailing dot
};

// Whether `text` is meant as a DNS lookup entry (its scheme is dns://).
bool is_dns_lookup_url(std::string_view text);

// Fails with "invalid DNS lookup address \"<text>\": <why>": another scheme,
// a host that is not an IP address, a port outside 1..65535, a missing or
// malformed zone, or white space.
Result<DnsLookupServer> parse_dns_lookup_url(std::string_view text);

}  // namespace tavro
