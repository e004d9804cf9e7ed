#include "core/base/utf8_lossy.hpp"

#include <cstdint>

namespace tavro {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The allowed range of the second byte after lead byte `c` (Unicode table
// 3-7), with the sequence length; length 0 for a byte that cannot lead.
struct Lead {
  int length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead lead_of(std::uint8_t c) {
  if (c >= 0xc2 && c <= 0xdf) return {2, 0x80, 0xbf};
  if (c == 0xe0) return {3, 0xa0, 0xbf};
  if (c == 0xed) return {3, 0x80, 0x9f};
  if (c >= 0xe1 && c <= 0xef) return {3, 0x80, 0xbf};
  if (c == 0xf0) return {4, 0x90, 0xbf};
  if (c >= 0xf1 && c <= 0xf3) return {4, 0x80, 0xbf};
  if (c == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    Lead lead = lead_of(c);
    if (lead.length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(lead.length) && i + k < s.size(); ++k) {
      auto cc = static_cast<std::uint8_t>(s[i + k]);
      bool ok = k == 1 ? (cc >= lead.low && cc <= lead.high) : (cc >= 0x80 && cc <= 0xbf);
      if (!ok) break;
    }
    if (k == static_cast<std::size_t>(lead.length)) {
      out.append(s.substr(i, k));
    } else {
      out += replacement;
    }
    i += k;
  }
  return out;
}

#ifdef _WIN32
std::string utf8_lossy(std::wstring_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(units[i]);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units.size()) {
      std::uint32_t low = static_cast<std::uint16_t>(units[i + 1]);
      if (low >= 0xdc00 && low <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) {
      out += replacement;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}
#endif

}  // namespace tavro
