#pragma once

// Binding answers on UDP, at the relay's own address and port number: a
// device behind a NAT sends a binding request from its QUIC socket and is
// told the address and port the request came from, which is where other
// devices may reach it directly. Anyone may ask, so each source address has
// a request budget, and no answer is larger than its request.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "relay/state.hpp"

namespace tavro::relay {

// The answer to one datagram from `from`: none unless it is a well-formed
// binding request at least as long as the answer.
std::optional<std::vector<uint8_t>> answer_binding(std::span<const uint8_t> datagram,
                                                   const asio::ip::udp::endpoint& from);

// Fails naming the address when the socket cannot be bound.
std::expected<asio::ip::udp::socket, std::string> open_binding_socket(asio::io_context& io, const std::string& host,
                                                                      uint16_t port);

// Answers requests until the socket is closed.
asio::awaitable<void> serve_bindings(asio::ip::udp::socket& socket, std::shared_ptr<RelayState> state);

}  // namespace tavro::relay
