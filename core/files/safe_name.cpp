#include "core/files/safe_name.hpp"

#include <array>
#include <cstdint>

#include "core/files/name_fit.hpp"
#include "core/base/unicode.hpp"
#include "core/base/wire.hpp"

namespace tavro {

namespace {

bool is_replaced_ascii(char c) {
  auto u = static_cast<std::uint8_t>(c);
  return u < 0x20 || u == 0x7f || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '|';
}

// U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
bool is_c1_control_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<std::uint8_t>(s[i + 1]) >= 0x80 && static_cast<std::uint8_t>(s[i + 1]) <= 0x9f;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain)
    if (stem == r) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// The receive folder's own sub-folders: a file by that name would take
// their place.
bool is_reserved_folder_name(std::string_view name) {
  static constexpr std::array<std::string_view, 2> folders{".tavro-partial", ".tavro-clipboard"};
  for (auto folder : folders) {
    if (name.size() != folder.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_upper(name[i]) == ascii_upper(folder[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> safe_name(std::string_view offered) {
  if (!is_valid_utf8(offered)) return std::nullopt;
  if (auto slash = offered.find_last_of("/\\"); slash != std::string_view::npos)
    offered.remove_prefix(slash + 1);

  std::string replaced;
  replaced.reserve(offered.size());
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (is_replaced_ascii(offered[i])) {
      replaced += '_';
    } else if (is_c1_control_at(offered, i)) {
      replaced += '_';
      ++i;
    } else {
      replaced += offered[i];
    }
  }

  std::string_view name = trim_unicode_white_space(replaced);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > max_file_name_bytes) return std::nullopt;
  if (is_reserved_device_name(name) || is_reserved_folder_name(name)) return fit_name("_" + std::string(name));
  return std::string(name);
}

}  // namespace tavro
