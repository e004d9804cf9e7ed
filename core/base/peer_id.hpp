#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro {

// A device's identity: its 32-byte Ed25519 public key.
struct PeerId {
  std::array<std::uint8_t, 32> bytes{};

  // clang-tidy 14 takes the 0 the defaulted comparison is checked against
  // for a null pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  auto operator<=>(const PeerId&) const = default;

  // 64 lower-case hexadecimal digits.
  std::string to_string() const;
};

// Accepts 64 lower-case hex digits or the 52-character unpadded base32 form
// (either case). Fails with "invalid peer id" for any other text, and with
// "not a valid Ed25519 public key" when the bytes are not a curve point.
Result<PeerId> parse_peer_id(std::string_view text);

// The error text of every command given a device that no peer id names
// (or, where a command needs one, no paired device): the core's sends and
// the application's commands answer the page and the CLI with it alike.
inline constexpr char unknown_device_message[] = "Unknown device";

// Fails with "not a valid Ed25519 public key" unless the bytes are a point on
// the curve (the check libsodium applies to public keys).
Result<PeerId> peer_id_from_bytes(std::span<const std::uint8_t, 32> bytes);

bool is_valid_public_key(std::span<const std::uint8_t, 32> bytes);

}  // namespace tavro
