#include "core/lookup/dns_lookup_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/protocol/address_text.hpp"
#include "core/lookup/record_dns_name.hpp"

namespace tavro {

bool is_dns_lookup_url(std::string_view text) {
  if (text.size() < dns_lookup_scheme.size()) return false;
  return std::equal(dns_lookup_scheme.begin(), dns_lookup_scheme.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Result<DnsLookupServer> parse_dns_lookup_url(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("invalid DNS lookup address \"{}\": {}", text, why)); };
  if (!is_dns_lookup_url(text)) return bad("it must start with dns://");
  std::string_view rest = text.substr(dns_lookup_scheme.size());
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("it contains white space or a control character");
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad("it lacks the zone after the server (dns://HOST[:PORT]/ZONE)");
  std::string_view authority = rest.substr(0, slash);
  std::string_view zone = rest.substr(slash + 1);

  // Without a port, the default one is added so one parser reads both forms.
  bool v6 = authority.starts_with('[');
  bool has_port = v6 ? authority.find("]:") != std::string_view::npos : authority.find(':') != std::string_view::npos;
  std::string with_port(authority);
  if (!has_port) with_port += fmt::format(":{}", dns_default_port);
  auto server = parse_socket_address(with_port);
  if (!server) return bad("the server must be an IP address with an optional port from 1 to 65535");
  if (server->port == 0) return bad("the port must be a number from 1 to 65535");
  auto normalized = normalize_dns_zone(zone);
  if (!normalized) return bad("the zone is not a DNS zone name that has room for record names");
  return DnsLookupServer{std::string(text), *server, std::move(*normalized)};
}

}  // namespace tavro
