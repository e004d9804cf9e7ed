#pragma once

// A picture as the clipboard code handles it: 8-bit RGBA, row after row,
// top row first, no padding.

#include <cstdint>
#include <vector>

namespace tavro {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  bool operator==(const RgbaImage&) const = default;
};

}  // namespace tavro
