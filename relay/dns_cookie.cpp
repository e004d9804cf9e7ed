#include "relay/dns_cookie.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tavro::relay {
namespace {

constexpr uint64_t cookie_lifetime = 3600;
constexpr uint64_t cookie_clock_skew = 300;

std::array<uint8_t, server_cookie_size> cookie_at(std::span<const uint8_t, client_cookie_size> client_cookie,
                                                  const asio::ip::address& client, const CookieSecret& secret,
                                                  uint32_t time) {
  std::array<uint8_t, server_cookie_size> cookie{1,
                                                 0,
                                                 0,
                                                 0,
                                                 static_cast<uint8_t>(time >> 24),
                                                 static_cast<uint8_t>(time >> 16),
                                                 static_cast<uint8_t>(time >> 8),
                                                 static_cast<uint8_t>(time)};
  std::vector<uint8_t> input(client_cookie.begin(), client_cookie.end());
  input.insert(input.end(), cookie.begin(), cookie.begin() + 8);
  if (client.is_v4()) {
    auto bytes = client.to_v4().to_bytes();
    input.insert(input.end(), bytes.begin(), bytes.end());
  } else {
    auto bytes = client.to_v6().to_bytes();
    input.insert(input.end(), bytes.begin(), bytes.end());
  }
  static_assert(crypto_shorthash_BYTES == 8 && crypto_shorthash_KEYBYTES == std::tuple_size_v<CookieSecret>);
  crypto_shorthash(cookie.data() + 8, input.data(), input.size(), secret.data());
  return cookie;
}

}  // namespace

std::array<uint8_t, server_cookie_size> make_server_cookie(std::span<const uint8_t, client_cookie_size> client_cookie,
                                                           const asio::ip::address& client, const CookieSecret& secret,
                                                           uint64_t now) {
  return cookie_at(client_cookie, client, secret, static_cast<uint32_t>(now));
}

bool server_cookie_holds(std::span<const uint8_t> cookie, const asio::ip::address& client, const CookieSecret& secret,
                         uint64_t now) {
  if (cookie.size() != client_cookie_size + server_cookie_size) return false;
  auto server = cookie.subspan(client_cookie_size);
  if (server[0] != 1) return false;
  uint32_t time = uint32_t(server[4]) << 24 | uint32_t(server[5]) << 16 | uint32_t(server[6]) << 8 | server[7];
  // Serial-number arithmetic on 32 bits (RFC 1982), so the check survives
  // the wrap in 2106.
  auto age = static_cast<int32_t>(static_cast<uint32_t>(now) - time);
  if (age > int32_t(cookie_lifetime) || age < -int32_t(cookie_clock_skew)) return false;
  auto expected = cookie_at(cookie.first<client_cookie_size>(), client, secret, time);
  return sodium_memcmp(expected.data(), server.data(), expected.size()) == 0;
}

}  // namespace tavro::relay
