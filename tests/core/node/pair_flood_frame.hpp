#pragma once
// The largest Pair request a peer may send, filled with distinct IPv4
// addresses: what a decoder that drops duplicates one by one chokes on.
// Shared by the node tests and the stress bench.
#include <array>
#include <cstdint>
#include <vector>
#include "core/protocol/frame.hpp"
#include "core/protocol/protocol.hpp"
#include "core/base/wire.hpp"

namespace tavro::test {

// Its payload is at most one frame's limit, so `frame_bytes` takes it.
inline Result<std::vector<std::uint8_t>> pair_frame_full_of_addresses(const std::array<std::uint8_t, 32>& target) {
  WireWriter w;
  w.variant(0);
  w.fixed(std::array<std::uint8_t, 32>{});
  write_device_info(w, DeviceInfo{"x", DeviceKind::Other});
  w.fixed(target);
  constexpr std::size_t count = 2'097'152 / 9 - 8;
  w.uleb(count);
  for (std::size_t i = 0; i < count; ++i) {
    w.variant(1);
    w.variant(0);
    const auto n = static_cast<std::uint32_t>(i);
    w.fixed(std::array<std::uint8_t, 4>{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                        static_cast<std::uint8_t>(n)});
    w.u16(1);
  }
  return frame_bytes(w.out);
}

}  // namespace tavro::test
