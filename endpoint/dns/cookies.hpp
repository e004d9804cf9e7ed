#pragma once

// DNS cookies (RFC 7873) on the asking side: a client cookie of our own for
// each server, and the server cookie it last gave back, sent with every
// later query. A server that checks cookies then knows our address is real
// and answers in full over UDP instead of sending us to TCP; one that does
// not simply leaves the option out of its answers.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tavro::net::dns {

inline constexpr size_t client_cookie_bytes = 8;
inline constexpr size_t min_server_cookie_bytes = 8;
inline constexpr size_t max_server_cookie_bytes = 32;
// Servers remembered; one more forgets them all, each then starting over
// with a fresh client cookie (the lookup asks only the few configured).
inline constexpr size_t max_cookie_servers = 64;

struct CookieJar {
  // The COOKIE option's data for a query to `server`: our client cookie for
  // it, then its server cookie when it gave one.
  std::vector<uint8_t> option_for(const asio::ip::udp::endpoint& server);

  // Whether `answered`, the COOKIE option of an answer from `server`, may
  // come from it: absent (a server without cookies), or starting with our
  // client cookie. In that case a well-formed server cookie in it is kept
  // for the next query.
  bool take(const asio::ip::udp::endpoint& server, std::span<const uint8_t> answered);

 private:
  struct Entry {
    std::array<uint8_t, client_cookie_bytes> client{};
    std::vector<uint8_t> server;
  };
  Entry& entry_for(const asio::ip::udp::endpoint& server);

  std::mutex lock;
  std::map<asio::ip::udp::endpoint, Entry> entries;
};

}  // namespace tavro::net::dns
