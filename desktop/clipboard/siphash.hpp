#pragma once

// SipHash with a chosen number of compression and finalisation rounds.

#include <array>
#include <cstdint>
#include <span>

namespace tavro {

// SipHash-c-d of `bytes` under the 128-bit key (k0, k1).
template <int CompressionRounds, int FinalRounds>
struct SipHasher {
  SipHasher(std::uint64_t k0, std::uint64_t k1);
  // Feeding bytes in pieces gives the hash of their concatenation.
  void write(std::span<const std::uint8_t> bytes);
  void write_byte(std::uint8_t byte);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t word);
  std::array<std::uint64_t, 4> v;
  std::uint64_t tail = 0;    // bytes not yet forming a full word, low byte first
  std::uint64_t length = 0;  // all bytes written
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace tavro
