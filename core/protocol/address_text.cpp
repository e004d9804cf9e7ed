#include "core/protocol/address_text.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <fmt/format.h>

#include <charconv>

namespace tavro {

std::string format_socket_address(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == SocketAddress::Family::V4) {
    inet_ntop(AF_INET, address.ip.data(), text, sizeof text);
    return fmt::format("{}:{}", text, address.port);
  }
  inet_ntop(AF_INET6, address.ip.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, address.port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    out.family = SocketAddress::Family::V6;
    if (inet_pton(AF_INET6, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    out.family = SocketAddress::Family::V4;
    if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port.front() == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace tavro
