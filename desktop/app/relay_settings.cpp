#include "desktop/app/relay_settings.hpp"

#include <fstream>
#include <iterator>

#include "endpoint/relay_url.hpp"

namespace tavro {
namespace {

// A list of relays is a few lines; more is a mistake, not a configuration.
constexpr std::streamsize k_max_file = 64 * 1024;

RelaySettings from_list(const net::RelayList& list, const std::string& source) {
  RelaySettings out;
  for (const auto& url : list.relays) out.relays.push_back(url.text);
  for (const auto& e : list.errors) out.errors.push_back(source + ": " + e);
  return out;
}

}  // namespace

RelaySettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir) {
  if (relays_env) return from_list(net::parse_relay_lines(net::split_relay_text(*relays_env, ',')), "TAVRO_RELAYS");
  auto path = data_dir / "relays";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(k_max_file) + 1, '\0');
  if (in) in.read(text.data(), k_max_file + 1);
  if (!in && !in.eof()) return {{}, {"cannot read " + path.string()}};
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(k_max_file)) return {{}, {path.string() + " is larger than 64 KiB; not used"}};
  return from_list(net::parse_relay_lines(net::split_relay_text(text, '\n')), path.string());
}

}  // namespace tavro
