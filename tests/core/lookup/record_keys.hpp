#pragma once

// Device keys made from a fixed seed, and relay addresses, for the address
// record tests.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/protocol/protocol.hpp"

namespace tavro::test {

struct Key {
  std::array<std::uint8_t, 32> seed{};
  PeerId id;
};

inline Key key_from(std::uint8_t fill) {
  Key key;
  key.seed.fill(fill);
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(key.id.bytes.data(), secret.data(), key.seed.data());
  return key;
}

inline TransportAddress relay(std::string url) { return {TransportAddress::Relay{std::move(url)}}; }

}  // namespace tavro::test
