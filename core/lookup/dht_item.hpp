#pragma once

// A device's address record as a BEP 44 mutable item in the Mainline DHT:
// stored under the device's own Ed25519 key and a fixed salt, its value the
// record's bytes as one bencoded string, its sequence number the record's.
// The DHT nodes check the item's signature (over the canonical text below);
// readers check the record inside as they check it from any other source.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro {

inline constexpr std::string_view dht_record_salt = "tavro-address";
// BEP 44: a value of at most 1000 bytes in its bencoded form.
inline constexpr std::size_t max_dht_value_size = 1000;

// `record` as a bencoded string ("<length>:<bytes>"). Fails when that is
// over max_dht_value_size (a record near its own limit of 1000 bytes).
Result<std::string> dht_item_value(std::span<const std::uint8_t> record);

// What the item's signature covers (BEP 44): "4:salt<salt as bencoded
// string>3:seqi<seq>e1:v<value>", without the salt part for an empty salt.
std::string dht_signed_text(std::string_view salt, std::int64_t seq, std::string_view bencoded_value);

// The Ed25519 signature of dht_signed_text by the key of `seed`.
std::array<std::uint8_t, 64> sign_dht_item(std::span<const std::uint8_t, 32> seed, std::string_view salt,
                                           std::int64_t seq, std::string_view bencoded_value);

}  // namespace tavro
