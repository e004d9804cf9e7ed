#include "core/protocol/frame.hpp"

#include <fmt/format.h>

namespace tavro {

Result<std::vector<std::uint8_t>> frame_bytes(std::span<const std::uint8_t> payload) {
  if (payload.size() > max_frame_payload) return fail("frame too large");
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out;
  out.reserve(4 + payload.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::size_t> frame_length(std::span<const std::uint8_t, 4> header) {
  const std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                          std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  if (n > max_frame_payload) return fail(fmt::format("frame too large ({} bytes)", n));
  return static_cast<std::size_t>(n);
}

}  // namespace tavro
