#include "core/base/wire.hpp"

#include <fmt/format.h>

namespace tavro {

void WireWriter::uleb(std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void WireWriter::string(std::string_view s) {
  uleb(s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void WireWriter::bytes(std::span<const std::uint8_t> b) {
  uleb(b.size());
  out.insert(out.end(), b.begin(), b.end());
}

Result<std::span<const std::uint8_t>> WireReader::take(std::size_t n) {
  if (n > remaining()) return fail("payload ends before the message is complete");
  auto got = in.subspan(pos, n);
  pos += n;
  return got;
}

// Width rules: a u16 takes at most 3 bytes and its 3rd byte carries 2 bits;
// u32 5 bytes with 4 bits in the last; u64 10 bytes with 1 bit in the last.
Result<std::uint64_t> WireReader::uleb(int max_bytes, int last_byte_bits, std::string_view width) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (pos >= in.size()) return fail("payload ends before the message is complete");
    std::uint8_t b = in[pos++];
    if (i == max_bytes - 1) {
      if (b & 0x80) return fail(fmt::format("{} LEB128 value is longer than {} bytes", width, max_bytes));
      if (b >> last_byte_bits) return fail(fmt::format("{} LEB128 value overflows", width));
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return value;  // unreachable: the last byte always returns or fails above
}

Result<std::uint16_t> WireReader::u16() {
  auto v = uleb(3, 2, "u16");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> WireReader::u32() {
  auto v = uleb(5, 4, "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> WireReader::u64() { return uleb(10, 1, "u64"); }

Result<bool> WireReader::boolean() {
  if (pos >= in.size()) return fail("payload ends before the message is complete");
  std::uint8_t b = in[pos++];
  if (b > 1) return fail(fmt::format("invalid boolean byte {}", b));
  return b == 1;
}

Result<std::uint32_t> WireReader::variant(std::uint32_t count, std::string_view type) {
  auto index = u32();
  if (!index) return std::unexpected(index.error());
  if (*index >= count) return fail(fmt::format("unknown {} variant index {}", type, *index));
  return *index;
}

Result<std::size_t> WireReader::length() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  if (*n > remaining()) return fail("payload ends before the message is complete");
  return static_cast<std::size_t>(*n);
}

Result<std::string> WireReader::string() {
  auto n = length();
  if (!n) return std::unexpected(n.error());
  auto raw = take(*n);
  if (!raw) return std::unexpected(raw.error());
  std::string s(raw->begin(), raw->end());
  if (!is_valid_utf8(s)) return fail("string is not valid UTF-8");
  return s;
}

Result<std::vector<std::uint8_t>> WireReader::bytes() {
  auto n = length();
  if (!n) return std::unexpected(n.error());
  auto raw = take(*n);
  if (!raw) return std::unexpected(raw.error());
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) { ++i; continue; }
    int len;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) { len = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { len = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

}  // namespace tavro
