#include "core/lookup/public_address.hpp"

#include <cstdint>

#include "core/base/overloaded.hpp"

namespace tavro {
namespace {

bool is_public_v4(std::span<const std::uint8_t> ip) {
  const std::uint8_t a = ip[0], b = ip[1], c = ip[2];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;  // this network, private, loopback, multicast, reserved
  if (a == 100 && (b & 0xc0) == 64) return false;                // shared address space (carrier NAT)
  if (a == 169 && b == 254) return false;                        // link-local
  if (a == 172 && (b & 0xf0) == 16) return false;                // private
  if (a == 192 && b == 168) return false;                        // private
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;    // protocol assignments, documentation
  if (a == 198 && (b & 0xfe) == 18) return false;                // benchmarking
  if (a == 198 && b == 51 && c == 100) return false;             // documentation
  if (a == 203 && b == 0 && c == 113) return false;              // documentation
  return true;
}

bool is_public_v6(std::span<const std::uint8_t> ip) {
  // Only global unicast (2000::/3) is public; within it, documentation
  // (2001:db8::/32) is not, and IPv4-mapped or translated forms are judged by
  // the IPv4 address they carry.
  if ((ip[0] & 0xe0) != 0x20) {
    bool v4_mapped = true;
    for (int i = 0; i < 10; ++i) v4_mapped = v4_mapped && ip[i] == 0;
    v4_mapped = v4_mapped && ip[10] == 0xff && ip[11] == 0xff;
    return v4_mapped && is_public_v4(ip.subspan(12));
  }
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;
  return true;
}

}  // namespace

bool is_public_address(const SocketAddress& addr) {
  if (addr.port == 0) return false;
  return addr.family == SocketAddress::Family::V4 ? is_public_v4(addr.ip_bytes()) : is_public_v6(addr.ip_bytes());
}

std::vector<TransportAddress> publishable_addresses(const std::vector<TransportAddress>& all, bool include_private) {
  std::vector<TransportAddress> out;
  for (const auto& t : all) {
    bool keep = std::visit(overloaded{
                               [](const TransportAddress::Relay&) { return true; },
                               [&](const TransportAddress::Ip& ip) {
                                 return include_private ? ip.addr.port != 0 : is_public_address(ip.addr);
                               },
                               [](const TransportAddress::Custom&) { return false; },
                           },
                           t.value);
    if (keep) out.push_back(t);
  }
  return out;
}

}  // namespace tavro
