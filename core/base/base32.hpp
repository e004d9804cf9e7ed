#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// RFC 4648 base32 without padding, upper-case alphabet.
std::string base32_encode(std::span<const std::uint8_t> bytes);

// Unpadded RFC 4648 base32 in either case. Refuses padding, characters outside
// the alphabet, impossible lengths and non-zero trailing bits, so each byte
// string has exactly one accepted text per case.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

}  // namespace tavro
