/*
 * Turns text with one hex key per line into an AllowList; loading from disk reads the whole file,
 * parses it and puts the path before any parse error.
 */
#include "relay/allow_list.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "endpoint/node_address.hpp"

namespace tavro::relay {

std::expected<AllowList, std::string> parse_allow_list(std::string_view text) {
  AllowList keys;
  size_t line_number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so an error names the line an editor shows.
    ++line_number;
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would loop
    // forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto key = net::node_id_from_hex(line);
    if (!key) return std::unexpected(fmt::format("line {}: not a key of 64 hex digits", line_number));
    keys.insert(*key);
  }
  return keys;
}

std::expected<AllowList, std::string> load_allow_list(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  // An empty file sets failbit on text, yet str() still returns "", giving an empty list, not an
  // error.
  text << in.rdbuf();
  auto keys = parse_allow_list(text.str());
  if (!keys) return std::unexpected(fmt::format("{}: {}", path.string(), keys.error()));
  return keys;
}

}  // namespace tavro::relay
