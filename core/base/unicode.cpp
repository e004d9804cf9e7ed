#include "core/base/unicode.hpp"

namespace tavro {

namespace {

struct Scalar {
  std::uint32_t value;
  std::size_t length;  // bytes
};

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xc0) == 0x80; }

// Decodes the scalar starting at `i`. A sequence that is cut short or has a
// stray byte counts as one byte of U+FFFD, so callers never step past the
// end of text that is not valid UTF-8 after all.
Scalar decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  if (is_continuation(static_cast<char>(c)) || i + len > s.size()) return {0xfffd, 1};
  std::uint32_t v = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(s[i + k])) return {0xfffd, 1};
    v = (v << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
  }
  return {v, len};
}

}  // namespace

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Scalar s = decode_at(text, begin);
    if (!is_unicode_white_space(s.value)) break;
    begin += s.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_unicode_white_space(decode_at(text, start).value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Scalar s = decode_at(text, i);
    if (is_unicode_white_space(s.value)) return true;
    i += s.length;
  }
  return false;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < text.size() && n < count; ++n) pos += decode_at(text, pos).length;
  return pos;
}

}  // namespace tavro
