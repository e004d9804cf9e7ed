#pragma once

// DNS server cookies (RFC 7873, made as RFC 9018 describes): proof that a
// UDP client receives answers at the address it asks from, so that only
// such a client is sent an answer larger than its question. Pure.

#include <array>
#include <cstdint>
#include <span>

#include <asio/ip/address.hpp>

namespace tavro::relay {

using CookieSecret = std::array<uint8_t, 16>;
inline constexpr size_t client_cookie_size = 8;
inline constexpr size_t server_cookie_size = 16;

// Version 1, three reserved bytes, the time (Unix seconds, 32 bits), and
// SipHash-2-4 under `secret` over the client cookie, those eight bytes and
// the client's address.
std::array<uint8_t, server_cookie_size> make_server_cookie(std::span<const uint8_t, client_cookie_size> client_cookie,
                                                           const asio::ip::address& client, const CookieSecret& secret,
                                                           uint64_t now);
// Whether `cookie` (the COOKIE option's data: client cookie, then server
// cookie) carries a server cookie this server made for `client` within the
// last hour (or up to five minutes ahead, for clock steps).
bool server_cookie_holds(std::span<const uint8_t> cookie, const asio::ip::address& client, const CookieSecret& secret,
                         uint64_t now);

}  // namespace tavro::relay
