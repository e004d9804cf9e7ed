#include "relay/proxied_address.hpp"

#include <algorithm>
#include <cstring>

namespace tavro::relay {
namespace {

constexpr size_t fixed_part = 16;  // signature, version and command, family, length

}  // namespace

bool may_be_proxy_header(std::span<const uint8_t> start) {
  auto n = std::min(start.size(), proxy_v2_signature.size());
  return std::equal(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n), proxy_v2_signature.begin());
}

std::expected<std::optional<ProxyHeader>, std::string> parse_proxy_header(std::span<const uint8_t> bytes) {
  if (!may_be_proxy_header(bytes)) return std::unexpected("not a PROXY protocol v2 header");
  if (bytes.size() < fixed_part) return std::optional<ProxyHeader>{};
  uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0f;
  if (version != 2) return std::unexpected("PROXY protocol version is not 2");
  if (command > 1) return std::unexpected("unknown PROXY command");
  size_t length = size_t{bytes[14]} << 8 | bytes[15];
  if (fixed_part + length > max_proxy_header) return std::unexpected("PROXY header too long");
  if (bytes.size() < fixed_part + length) return std::optional<ProxyHeader>{};
  ProxyHeader header{fixed_part + length, std::nullopt};
  if (command == 0) return header;  // LOCAL: the proxy's own connection, a health check
  auto block = bytes.subspan(fixed_part, length);
  uint8_t family = bytes[13] >> 4;
  if (family == 1) {
    if (block.size() < 12) return std::unexpected("PROXY address block too short for IPv4");
    asio::ip::address_v4::bytes_type source;
    std::memcpy(source.data(), block.data(), source.size());
    header.source = asio::ip::address_v4(source);
  } else if (family == 2) {
    if (block.size() < 36) return std::unexpected("PROXY address block too short for IPv6");
    asio::ip::address_v6::bytes_type source;
    std::memcpy(source.data(), block.data(), source.size());
    header.source = asio::ip::address_v6(source);
  }
  return header;
}

std::optional<asio::ip::address> forwarded_for(const net::http::Fields& fields) {
  std::optional<std::string_view> last;
  for (const auto& field : fields.list) {
    if (net::http::iequals(field.name, "X-Forwarded-For")) last = field.value;
  }
  if (!last) return std::nullopt;
  auto entry = last->substr(last->rfind(',') == std::string_view::npos ? 0 : last->rfind(',') + 1);
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(entry), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace tavro::relay
