#include "desktop/app/relay_settings.hpp"

#include <fstream>
#include <iterator>

#include "endpoint/relay_url.hpp"

namespace tavro {
namespace {

// A list of servers is a few lines; more is a mistake, not a configuration.
constexpr std::streamsize k_max_file = 64 * 1024;

ServerSettings from_list(const net::RelayList& list, const std::string& source) {
  ServerSettings out;
  for (const auto& url : list.relays) out.urls.push_back(url.text);
  for (const auto& e : list.errors) out.errors.push_back(source + ": " + e);
  return out;
}

ServerSettings read_server_list(const std::optional<std::string>& env, const std::string& env_name,
                                const std::filesystem::path& path) {
  if (env) return from_list(net::parse_relay_lines(net::split_relay_text(*env, ',')), env_name);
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

}  // namespace

ServerSettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir) {
  return read_server_list(relays_env, "TAVRO_RELAYS", data_dir / "relays");
}

ServerSettings read_lookup_settings(const std::optional<std::string>& lookup_env,
                                    const std::filesystem::path& data_dir) {
  return read_server_list(lookup_env, "TAVRO_LOOKUP", data_dir / "lookup");
}

}  // namespace tavro
