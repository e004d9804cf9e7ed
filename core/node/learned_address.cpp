#include "core/node/learned_address.hpp"

#include <algorithm>

namespace tavro {

SocketAddress socket_address_of(const asio::ip::udp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    out.family = SocketAddress::Family::V4;
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.ip.begin());
  } else {
    out.family = SocketAddress::Family::V6;
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.ip.begin());
  }
  return out;
}

bool holds_direct_address(const NodeAddress& stored, const SocketAddress& address) {
  const TransportAddress wanted{TransportAddress::Ip{address}};
  return std::ranges::find(stored.addrs, wanted) != stored.addrs.end();
}

NodeAddress with_learned_address(const NodeAddress& stored, const SocketAddress& learned) {
  const TransportAddress first{TransportAddress::Ip{learned}};
  NodeAddress out{stored.id, {first}};
  std::size_t direct = 1;
  for (const auto& address : stored.addrs) {
    if (address == first) continue;
    if (std::holds_alternative<TransportAddress::Ip>(address.value)) {
      if (direct == max_stored_direct_addresses) continue;
      ++direct;
    }
    out.addrs.push_back(address);
  }
  return out;
}

}  // namespace tavro
