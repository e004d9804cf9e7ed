#include "core/device_name.hpp"

#include <cstdint>

namespace tavro {

namespace {

struct Scalar {
  std::uint32_t value;
  std::size_t length;  // bytes
};

// Decodes the scalar at `i` of valid UTF-8.
Scalar decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  std::uint32_t v = c & (0x7f >> len);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) v = (v << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
  return {v, len};
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xc0) == 0x80; }

}  // namespace

std::string normalize_device_name(std::string_view name) {
  std::size_t begin = 0;
  while (begin < name.size()) {
    Scalar s = decode_at(name, begin);
    if (!is_white_space(s.value)) break;
    begin += s.length;
  }
  std::size_t end = name.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(name[start])) --start;
    if (!is_white_space(decode_at(name, start).value)) break;
    end = start;
  }
  if (begin == end) return "Unnamed device";

  std::size_t pos = begin;
  for (std::size_t count = 0; pos < end && count < max_device_name_chars; ++count) pos += decode_at(name, pos).length;
  return std::string(name.substr(begin, pos - begin));
}

DeviceInfo normalized(DeviceInfo info) {
  info.name = normalize_device_name(info.name);
  return info;
}

}  // namespace tavro
