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

std::optional<Network> parse_network(std::string_view text) {
  auto slash = text.find('/');
  asio::error_code ec;
  auto address = unmapped(asio::ip::make_address(std::string(text.substr(0, slash)), ec));
  if (ec) return std::nullopt;
  unsigned length = address.is_v4() ? 32 : 128;
  unsigned bits = length;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + unsigned(c - '0');
    }
    if (bits > length) return std::nullopt;
  }
  return Network{address, bits};
}

bool contains(const Network& network, const asio::ip::address& address) {
  auto plain = unmapped(address);
  if (plain.is_v4() != network.address.is_v4()) return false;
  if (plain.is_v4()) {
    auto mask = network.bits == 0 ? 0u : ~0u << (32 - network.bits);
    return (plain.to_v4().to_uint() & mask) == (network.address.to_v4().to_uint() & mask);
  }
  return keep_bits(plain, network.bits) == keep_bits(network.address, network.bits);
}

asio::ip::address connection_source(const asio::ip::address& address) { return keep_bits(address, 64); }
asio::ip::address rate_source(const asio::ip::address& address) { return keep_bits(address, 56); }

}  // namespace tavro::relay
