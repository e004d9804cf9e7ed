#include "endpoint/dns/cookies.hpp"

#include <sodium.h>

#include <algorithm>

namespace tavro::net::dns {

CookieJar::Entry& CookieJar::entry_for(const asio::ip::udp::endpoint& server) {
  auto it = entries.find(server);
  if (it != entries.end()) return it->second;
  if (entries.size() >= max_cookie_servers) entries.clear();
  Entry fresh;
  randombytes_buf(fresh.client.data(), fresh.client.size());
  return entries.emplace(server, std::move(fresh)).first->second;
}

std::vector<uint8_t> CookieJar::option_for(const asio::ip::udp::endpoint& server) {
  std::lock_guard guard(lock);
  const Entry& entry = entry_for(server);
  std::vector<uint8_t> option(entry.client.begin(), entry.client.end());
  option.insert(option.end(), entry.server.begin(), entry.server.end());
  return option;
}

bool CookieJar::take(const asio::ip::udp::endpoint& server, std::span<const uint8_t> answered) {
  if (answered.empty()) return true;
  std::lock_guard guard(lock);
  Entry& entry = entry_for(server);
  if (answered.size() < client_cookie_bytes || !std::equal(entry.client.begin(), entry.client.end(), answered.begin()))
    return false;
  auto server_cookie = answered.subspan(client_cookie_bytes);
  if (server_cookie.size() >= min_server_cookie_bytes && server_cookie.size() <= max_server_cookie_bytes)
    entry.server.assign(server_cookie.begin(), server_cookie.end());
  return true;
}

}  // namespace tavro::net::dns
