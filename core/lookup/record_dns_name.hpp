#pragma once

// Where a device's address record is found in DNS: a TXT record at
// "_tavro.<key>.<zone>". A label holds at most 63 bytes, so the key is not
// written in its 64 hex digits but as its 52-character unpadded base32 in
// lower case (RFC 4648 alphabet), which DNS matches case-blind anyway.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/peer_id.hpp"

namespace tavro {

inline constexpr std::string_view record_dns_prefix = "_tavro";

// `zone` in lower case without its trailing dot, when it is a host name
// (labels of 1 to 63 letters, digits, '-' or '_') short enough to have
// record names under it (at most 253 bytes in all). None otherwise.
std::optional<std::string> normalize_dns_zone(std::string_view zone);

// "_tavro.<key label>.<zone>" for a normalized `zone`.
std::string record_dns_name(const PeerId& peer, std::string_view zone);

// Whether `name` (lower case, no trailing dot) is `zone` or lies under it.
bool is_in_dns_zone(std::string_view name, std::string_view zone);

// The key a record name under `zone` stands for; none for any other name.
// The bytes are not checked to be a public key.
std::optional<std::array<std::uint8_t, 32>> record_key_of_dns_name(std::string_view name, std::string_view zone);

}  // namespace tavro
