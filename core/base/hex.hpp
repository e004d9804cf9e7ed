#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts only lower-case digits and an even length; none otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode_lower(std::string_view text);

}  // namespace tavro
