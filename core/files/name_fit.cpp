#include "core/files/name_fit.hpp"

namespace tavro {

namespace {

// The longest prefix of `text` of at most `bytes` bytes that ends between
// two UTF-8 characters.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xc0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

}  // namespace

std::string fit_name(std::string_view name, std::string_view insert, std::size_t limit) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string_view stem = name.substr(0, dot), extension = name.substr(dot);
  const std::size_t fixed = insert.size() + extension.size();
  if (fixed < limit) return std::string(cut_utf8(stem, limit - fixed)).append(insert).append(extension);
  const std::size_t room = limit > insert.size() ? limit - insert.size() : 0;
  return std::string(cut_utf8(name, room)).append(insert);
}

}  // namespace tavro
