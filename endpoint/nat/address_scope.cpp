#include "endpoint/nat/address_scope.hpp"

#include <cstdint>

namespace tavro::net {
namespace {

bool in(uint32_t address, uint32_t network, int prefix) {
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool local_v4(const asio::ip::address_v4& a) {
  uint32_t x = a.to_uint();
  return in(x, 0x7f000000, 8) || in(x, 0x0a000000, 8) || in(x, 0xac100000, 12) || in(x, 0xc0a80000, 16) ||
         in(x, 0x64400000, 10) || in(x, 0xa9fe0000, 16);
}

}  // namespace

bool is_local_network_address(const asio::ip::address& address) {
  if (address.is_v4()) return local_v4(address.to_v4());
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  bool unique_local = (bytes[0] & 0xfe) == 0xfc;
  return v6.is_loopback() || v6.is_link_local() || unique_local;
}

}  // namespace tavro::net
