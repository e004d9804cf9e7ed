#include "desktop/app/dht_settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>

#include "core/base/path_text.hpp"
#include "endpoint/relay_url.hpp"

namespace tavro {
namespace {

std::optional<bool> switch_value(std::string_view text) {
  // The match is exact, so "ON" or "true" gives nullopt.
  if (text == "1" || text == "on") return true;
  if (text == "0" || text == "off") return false;
  return std::nullopt;
}

// The first entry of the "dht" file; none without the file.
std::optional<std::string> file_setting(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // A one-word setting: the first few lines are plenty.
  for (int i = 0; i < 16 && std::getline(in, line); ++i) {
    auto entry = net::setting_entry(line);
    if (!entry.empty()) return std::string(entry);
  }
  // The file exists but none of the lines read held an entry, which counts as on, just like having
  // no file.
  return std::string("on");
}

bool is_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The number must fill the whole port: "host:80x" stops at the x and is refused, as are "host:",
  // port 0 and port 65536.
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

DhtSettings read_dht_settings(const DhtEnvironment& env, const std::filesystem::path& data_dir) {
  DhtSettings out;
  std::string source = "TAVRO_DHT";
  std::optional<std::string> value = env.dht;
  if (!value) {
    source = utf8_from_path(data_dir / "dht");
    value = file_setting(data_dir / "dht");
  }
  out.enabled = true;
  if (value) {
    auto on = switch_value(net::setting_entry(*value));
    if (!on) out.errors.push_back(fmt::format("{}: \"{}\" is neither on nor off; the DHT is off", source, *value));
    out.enabled = on.value_or(false);
  }
  std::string bootstrap = env.bootstrap.value_or(dht_public_routers);
  auto entries = net::split_relay_text(bootstrap, ',');
  for (size_t i = 0; i < entries.size(); ++i) {
    auto entry = net::setting_entry(entries[i]);
    if (entry.empty()) continue;
    if (is_host_port(entry)) {
      out.bootstrap.emplace_back(entry);
    } else {
      out.errors.push_back(fmt::format("TAVRO_DHT_BOOTSTRAP: entry {}: \"{}\" is not host:port", i + 1, entry));
    }
  }
  if (env.private_network) out.private_network = *env.private_network == "1";
  return out;
}

}  // namespace tavro
