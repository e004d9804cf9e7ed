#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/error.hpp"

namespace tavro::net {

// A relay server's address as configured: "https://HOST[:PORT][/]".
struct RelayUrl {
  std::string text;  // as written, the form other devices are told
  std::string host;  // lower-case; an IPv6 literal without its brackets
  uint16_t port = 443;

  bool operator==(const RelayUrl&) const = default;
};

// Fails with invalid_argument naming what is wrong: another scheme, a
// missing or malformed host, a port outside 1..65535, a path other than "/",
// a query, user info, or white space.
NetResult<RelayUrl> parse_relay_url(std::string_view text);

// A list of relay URLs, one per entry of `lines` (comments after "#" and
// blank entries skipped). Entries that do not parse are left out and
// described in `errors` with their position.
struct RelayList {
  std::vector<RelayUrl> relays;
  std::vector<std::string> errors;
};
RelayList parse_relay_lines(const std::vector<std::string>& lines);

// One entry of a server list as written: without what follows "#" and
// without surrounding white space; empty for a blank or comment entry.
std::string_view setting_entry(std::string_view line);

// Splits `text` at commas (TAVRO_RELAYS) or at line breaks (a relays file).
std::vector<std::string> split_relay_text(std::string_view text, char separator);

}  // namespace tavro::net
