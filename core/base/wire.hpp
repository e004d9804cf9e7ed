#pragma once

// The compact binary value encoding shared by every message and by the
// pairing ticket: LEB128 integers, one-byte booleans, length-prefixed strings
// and byte sequences, raw fixed arrays.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tavro {

struct WireWriter {
  std::vector<std::uint8_t> out;

  void u16(std::uint16_t v) { uleb(v); }
  void u32(std::uint32_t v) { uleb(v); }
  void u64(std::uint64_t v) { uleb(v); }
  void boolean(bool v) { out.push_back(v ? 1 : 0); }
  void variant(std::uint32_t index) { uleb(index); }
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void fixed(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  void uleb(std::uint64_t v);
};

// Reads values from the front of a payload. Every read fails with a message
// naming what was wrong; bytes left over at the end are the caller's to
// ignore.
struct WireReader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<bool> boolean();
  // An enumeration index, refused unless below `count`.
  Result<std::uint32_t> variant(std::uint32_t count, std::string_view type);
  Result<std::string> string();
  Result<std::vector<std::uint8_t>> bytes();
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> fixed() {
    auto got = take(N);
    if (!got) return std::unexpected(got.error());
    std::array<std::uint8_t, N> out;
    std::copy(got->begin(), got->end(), out.begin());
    return out;
  }
  // A length or count, refused when it exceeds what is left of the payload
  // (each element takes at least one byte), so nothing is allocated on a
  // peer's word alone.
  Result<std::size_t> length();
  Result<std::span<const std::uint8_t>> take(std::size_t n);

  std::size_t remaining() const { return in.size() - pos; }

 private:
  Result<std::uint64_t> uleb(int max_bytes, int last_byte_bits, std::string_view width);
};

bool is_valid_utf8(std::string_view s);

}  // namespace tavro
