#include "endpoint/relay/paths.hpp"

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <netinet/in.h>
#endif

#include <cstring>

namespace tavro::net {
namespace {

// 100::/64 is discard-only. Bytes 8..9 tell the local side (0) from a slot
// (1); bytes 12..15 hold the slot's index; the port holds its generation,
// so an address of a slot that was since reused names nothing.
constexpr uint8_t relay_address_prefix[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
constexpr uint8_t slot_marker = 0x01;

sockaddr_storage make(uint8_t marker, uint32_t index, uint16_t port) {
  sockaddr_storage sa{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(sa);
  sin6.sin6_family = AF_INET6;
  std::memcpy(sin6.sin6_addr.s6_addr, relay_address_prefix, sizeof relay_address_prefix);
  sin6.sin6_addr.s6_addr[9] = marker;
  sin6.sin6_addr.s6_addr[12] = static_cast<uint8_t>(index >> 24);
  sin6.sin6_addr.s6_addr[13] = static_cast<uint8_t>(index >> 16);
  sin6.sin6_addr.s6_addr[14] = static_cast<uint8_t>(index >> 8);
  sin6.sin6_addr.s6_addr[15] = static_cast<uint8_t>(index);
  sin6.sin6_port = htons(port);
  return sa;
}

}  // namespace

bool is_relay_address(const sockaddr_storage& sa) {
  if (sa.ss_family != AF_INET6) return false;
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(sa);
  return std::memcmp(sin6.sin6_addr.s6_addr, relay_address_prefix, sizeof relay_address_prefix) == 0;
}

bool is_relay_address(const asio::ip::udp::endpoint& e) {
  sockaddr_storage sa{};
  std::memcpy(&sa, e.data(), e.size());
  return is_relay_address(sa);
}

sockaddr_storage relay_local_address() { return make(0, 0, 1); }

RelayPaths::RelayPaths(size_t capacity, std::chrono::milliseconds reuse_after)
    : capacity_(capacity), reuse_after_(reuse_after) {}

sockaddr_storage RelayPaths::address_of(size_t index) const {
  // Generation 0 is never handed out: port 0 is no address.
  return make(slot_marker, static_cast<uint32_t>(index), slots_[index].generation);
}

std::optional<sockaddr_storage> RelayPaths::address_for(const std::string& relay, const NodeId& key,
                                                        Clock::time_point now) {
  if (auto it = index_.find({relay, key}); it != index_.end()) {
    slots_[it->second].path->last_used = now;
    return address_of(it->second);
  }
  std::optional<size_t> reusable;
  if (slots_.size() < capacity_) {
    slots_.emplace_back();
    reusable = slots_.size() - 1;
  } else {
    for (size_t i = 0; i < slots_.size() && !reusable; ++i) {
      const auto& path = slots_[i].path;
      if (!path || now - path->last_used >= reuse_after_) reusable = i;
    }
    if (!reusable) return std::nullopt;
  }
  auto& slot = slots_[*reusable];
  if (slot.path) index_.erase({slot.path->relay, slot.path->key});
  slot.path = RelayPath{relay, key, now};
  slot.generation = static_cast<uint16_t>(slot.generation == 0xffff ? 1 : slot.generation + 1);
  index_[{relay, key}] = *reusable;
  return address_of(*reusable);
}

const RelayPath* RelayPaths::find(const sockaddr_storage& sa, Clock::time_point now) {
  if (!is_relay_address(sa)) return nullptr;
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(sa);
  const uint8_t* b = sin6.sin6_addr.s6_addr;
  if (b[9] != slot_marker) return nullptr;
  size_t index = static_cast<size_t>(b[12]) << 24 | static_cast<size_t>(b[13]) << 16 |
                 static_cast<size_t>(b[14]) << 8 | b[15];
  if (index >= slots_.size()) return nullptr;
  auto& slot = slots_[index];
  if (!slot.path || ntohs(sin6.sin6_port) != slot.generation) return nullptr;
  slot.path->last_used = now;
  return &*slot.path;
}

size_t RelayPaths::size() const { return index_.size(); }

}  // namespace tavro::net
