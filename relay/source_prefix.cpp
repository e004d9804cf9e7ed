#include "relay/source_prefix.hpp"

namespace tavro::relay {
namespace {

asio::ip::address keep_bits(const asio::ip::address& address, unsigned bits) {
  auto plain = unmapped(address);
  if (plain.is_v4()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  for (unsigned i = 0; i < bytes.size(); ++i) {
    unsigned first = i * 8;
    if (first >= bits) {
      bytes[i] = 0;
    } else if (first + 8 > bits) {
      bytes[i] &= static_cast<unsigned char>(0xff << (first + 8 - bits));
    }
  }
  return asio::ip::address_v6(bytes);
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

asio::ip::address connection_source(const asio::ip::address& address) { return keep_bits(address, 64); }
asio::ip::address rate_source(const asio::ip::address& address) { return keep_bits(address, 56); }

}  // namespace tavro::relay
