#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tavro::net {

// An endpoint's identity: its 32-byte Ed25519 public key.
using NodeId = std::array<uint8_t, 32>;

// How to reach an endpoint: its id, the direct UDP addresses it listens on,
// and the relay it uses (none until relays exist).
struct NodeAddress {
  NodeId id{};
  std::vector<asio::ip::udp::endpoint> direct;
  std::optional<std::string> relay_url;
};

std::string to_hex(const NodeId& id);
std::optional<NodeId> node_id_from_hex(std::string_view hex);
std::string to_string(const asio::ip::udp::endpoint& address);

}  // namespace tavro::net
