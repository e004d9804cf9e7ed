#include "desktop/app/port_setting.hpp"

#include <charconv>
#include <fstream>

#include "core/base/path_text.hpp"

namespace tavro {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<std::uint16_t> read_port_setting(const std::optional<std::string>& env, const std::filesystem::path& data_dir) {
  if (env && !env->empty()) {
    if (auto port = parse_port(*env)) return *port;
    return fail("TAVRO_PORT is not a port number: " + *env);
  }
  const auto file = data_dir / "port";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::uint16_t{0};
  std::ifstream in(file, std::ios::binary);
  // A port is a few characters: the first kilobyte is plenty to find it.
  std::string text(1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail("cannot read " + utf8_from_path(file));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view rest = text;
  while (!rest.empty()) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (auto port = parse_port(line)) return *port;
    return fail(utf8_from_path(file) + ": \"" + std::string(line) + "\" is not a port number");
  }
  return std::uint16_t{0};
}

}  // namespace tavro
