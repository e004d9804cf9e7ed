#include "core/lookup/dht_item.hpp"

#include <fmt/format.h>
#include <sodium.h>

namespace tavro {

Result<std::string> dht_item_value(std::span<const std::uint8_t> record) {
  std::string value = fmt::format("{}:", record.size());
  value.append(reinterpret_cast<const char*>(record.data()), record.size());
  if (value.size() > max_dht_value_size)
    return fail(fmt::format("the address record is too large for the DHT ({} bytes encoded, at most {})", value.size(),
                            max_dht_value_size));
  return value;
}

std::string dht_signed_text(std::string_view salt, std::int64_t seq, std::string_view bencoded_value) {
  std::string text;
  if (!salt.empty()) text = fmt::format("4:salt{}:{}", salt.size(), salt);
  text += fmt::format("3:seqi{}e1:v", seq);
  text += bencoded_value;
  return text;
}

std::array<std::uint8_t, 64> sign_dht_item(std::span<const std::uint8_t, 32> seed, std::string_view salt,
                                           std::int64_t seq, std::string_view bencoded_value) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
  crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  auto text = dht_signed_text(salt, seq, bencoded_value);
  std::array<std::uint8_t, 64> signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret.data());
  sodium_memzero(secret.data(), secret.size());
  return signature;
}

}  // namespace tavro
