#pragma once

// The keys a private relay admits.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "endpoint/relay/protocol.hpp"

namespace tavro::relay {

using Key = net::relay::Key;
using AllowList = std::set<Key>;

// One key a line as 64 hex digits; blank lines and lines starting with '#'
// are skipped. Fails naming the first bad line.
std::expected<AllowList, std::string> parse_allow_list(std::string_view text);
std::expected<AllowList, std::string> load_allow_list(const std::filesystem::path& path);

}  // namespace tavro::relay
