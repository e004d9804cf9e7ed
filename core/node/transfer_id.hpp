#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// Names one file transfer in the transfer map, in events and in `cancel`.
using TransferId = std::array<std::uint8_t, 16>;

// 16 bytes from the operating system's secure random source.
TransferId new_transfer_id();

// 32 lower-case hexadecimal digits.
std::string transfer_id_text(const TransferId& id);

// The inverse of transfer_id_text; none for any other text.
std::optional<TransferId> parse_transfer_id(std::string_view text);

}  // namespace tavro
