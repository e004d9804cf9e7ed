#include "core/base/peer_id.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/base/base32.hpp"
#include "core/base/hex.hpp"

namespace tavro {

std::string PeerId::to_string() const { return hex_encode(bytes); }

bool is_valid_public_key(std::span<const std::uint8_t, 32> bytes) {
  if (sodium_init() < 0) return false;
  // Small-order points are rejected as well: they are valid encodings but no
  // secret key produces them, so no honest device has one.
  return crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

Result<PeerId> peer_id_from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!is_valid_public_key(bytes)) return fail("not a valid Ed25519 public key");
  PeerId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

Result<PeerId> parse_peer_id(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> raw;
  if (text.size() == 64) raw = hex_decode_lower(text);
  else if (text.size() == 52) raw = base32_decode(text);
  if (!raw || raw->size() != 32) return fail("invalid peer id");
  return peer_id_from_bytes(std::span<const std::uint8_t, 32>(raw->data(), 32));
}

}  // namespace tavro
