#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/protocol.hpp"

namespace tavro {

// "192.168.1.2:4433" and "[2001:db8::1]:4433".
std::string format_socket_address(const SocketAddress& address);

// The forms above; nothing else (no scope, no host names, no missing port).
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace tavro
