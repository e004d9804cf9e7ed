#pragma once

// BLAKE3 in its two modes the transfers use: plain hashing (file checksums)
// and key derivation (resume keys).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <blake3.h>

namespace tavro {

using Digest = std::array<std::uint8_t, 32>;

// An incremental hasher: feed the bytes in any pieces, then finish. Plain
// data, cheap to copy; finishing does not disturb it.
struct Blake3Hasher {
  blake3_hasher state;

  // Plain hashing mode.
  static Blake3Hasher plain();
  // Key-derivation mode with `context`, fed the key material afterwards.
  static Blake3Hasher derive_key(const std::string& context);

  void update(std::span<const std::uint8_t> bytes);
  Digest finish() const;
};

// The plain BLAKE3 digest of `bytes`.
Digest blake3_digest(std::span<const std::uint8_t> bytes);

}  // namespace tavro
