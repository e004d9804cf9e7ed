#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavro {

// Fills `out` from the operating system's secure random source.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace tavro
