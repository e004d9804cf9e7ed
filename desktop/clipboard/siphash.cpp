/*
 * Computes SipHash over bytes that arrive in any number of pieces. They gather in tail until eight
 * form a word, which compress mixes into the state.
 */
#include "desktop/clipboard/siphash.hpp"

#include <bit>

namespace tavro {
namespace {

void sip_round(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

template <int C, int D>
SipHasher<C, D>::SipHasher(std::uint64_t k0, std::uint64_t k1)
    : v{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
        k1 ^ 0x7465646279746573ULL} {}

template <int C, int D>
void SipHasher<C, D>::compress(std::uint64_t word) {
  v[3] ^= word;
  for (int i = 0; i < C; ++i) sip_round(v);
  v[0] ^= word;
}

template <int C, int D>
void SipHasher<C, D>::write_byte(std::uint8_t byte) {
  // Places the byte by its position in the word: the tenth byte arrives with length 9 and is
  // shifted by 8 bits.
  tail |= std::uint64_t{byte} << (8 * (length % 8));
  ++length;
  if (length % 8 == 0) {
    compress(tail);
    tail = 0;
  }
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
  for (auto byte : bytes) write_byte(byte);
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  // Works on a copy, so finish can be repeated and more bytes can follow.
  SipHasher copy = *this;
  // The tail holds at most seven bytes here, leaving the top byte for the length modulo 256: 300
  // bytes give 44.
  std::uint64_t last = copy.tail | (length << 56);
  copy.compress(last);
  copy.v[2] ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(copy.v);
  return copy.v[0] ^ copy.v[1] ^ copy.v[2] ^ copy.v[3];
}

// The member templates are defined here, so other files can link only against these two variants.
template struct SipHasher<1, 3>;
template struct SipHasher<2, 4>;

}  // namespace tavro
