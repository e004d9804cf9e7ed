/*
 * Converts node ids to and from hex text and prints UDP endpoints as text; to_hex writes 64
 * lowercase digits, and node_id_from_hex takes them back in either case.
 */
#include "endpoint/node_address.hpp"

#include <fmt/format.h>

namespace tavro::net {

std::string to_hex(const NodeId& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<NodeId> node_id_from_hex(std::string_view hex) {
  // The exact length keeps every index below in range: the last digit read is at 63.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  NodeId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string to_string(const asio::ip::udp::endpoint& address) {
  // IPv6 text has colons of its own, so brackets set off the port, as in [::1]:443.
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace tavro::net
