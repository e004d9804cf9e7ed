/*
 * Answers a request path with an embedded file, its content type and, for HTML, the page's
 * security policy. The path is percent-decoded and repaired to valid UTF-8 before the lookup, so
 * keys are compared with decoded text. find_page_asset then tries up to four keys in a fixed order
 * and stops at the first hit. No state is kept between calls.
 */
#include "desktop/page_assets.hpp"

#include <spdlog/spdlog.h>

namespace tavro {

const EmbeddedFile* find_embedded(const std::vector<EmbeddedFile>& files, std::string_view key) {
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

namespace {

// The size test must come first: for a text shorter than `end` the unsigned subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  auto b = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length: 0xC3 is 110 in its top three bits, so 2. A
  // continuation byte such as 0x82 fits no pattern and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[at + i]) >> 6) != 0x2) return 0;
  std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1Fu : n == 3 ? b & 0x0Fu : b & 0x07u;
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3Fu);
  // A code point must use its shortest form: C0 80 decodes to 0, which fits in one byte, so it is
  // rejected.
  bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Works in two passes because one character may span several escapes: "%C3%A9" is valid UTF-8 only
// once both bytes are joined. Decoded bytes are not scanned for escapes again, so "%2541" gives
// "%41".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto n = utf8_sequence(bytes, i);
    if (n == 0) {
      // U+FFFD stands for one bad byte, and scanning resumes at the next: E2 82 41 gives two of
      // them and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

Result<PageAsset> find_page_asset(const std::vector<EmbeddedFile>& files, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const EmbeddedFile* found = find_embedded(files, "/" + path);
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to {}.html", path, path);
    found = find_embedded(files, "/" + path + ".html");
  }
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    found = find_embedded(files, "/" + path + "/index.html");
  }
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to index.html", path);
    found = find_embedded(files, "/index.html");
  }
  if (!found) {
    spdlog::error("asset not found: {}", path);
    return fail("asset not found: " + path);
  }
  // The type follows the file found, not the path asked for, so a script path that fell back to
  // the index is served as HTML.
  PageAsset asset{std::string(found->key), found->bytes, content_type_for(found->key), std::nullopt};
  if (ends_with(asset.key, ".html")) asset.security_policy = std::string(page_security_policy);
  return asset;
}

}  // namespace tavro
