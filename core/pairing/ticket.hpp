#pragma once

// Pairing codes: "TAVRO1:" + base32 of a ticket telling another device how to
// reach this one, with a one-time secret proving the user meant to pair.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/protocol/protocol.hpp"

namespace tavro {

inline constexpr std::string_view pairing_code_prefix = "TAVRO1:";
inline constexpr std::string_view not_a_pairing_code = "That isn't a Tavro pairing code.";

struct PairingTicket {
  NodeAddress addr;
  std::array<std::uint8_t, 32> secret{};
  DeviceInfo device;
  bool operator==(const PairingTicket&) const = default;
};

std::string pairing_code_text(const PairingTicket& ticket);

// Accepts white space around the code and any letter case; every failure is
// "That isn't a Tavro pairing code.".
Result<PairingTicket> parse_code(std::string_view text);

// The code's QR symbol (level M, smallest version, shortest segmentation,
// best mask) as SVG: 8 units per module, no quiet zone, one line. Fails only
// when the text is too long for any QR symbol.
Result<std::string> pairing_code_svg(std::string_view code);

}  // namespace tavro
