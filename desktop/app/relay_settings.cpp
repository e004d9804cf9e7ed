#include "desktop/app/relay_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/base/path_text.hpp"
#include "endpoint/relay_url.hpp"

namespace tavro {
namespace {

// A list of servers is a few lines; more is a mistake, not a configuration.
constexpr std::streamsize max_file_bytes = 64 * 1024;

// The entries of a list, and the name errors in them are reported under.
struct SettingLines {
  std::vector<std::string> lines;
  std::string source;
  std::optional<std::string> error;  // the file could not be used
};

SettingLines read_setting_lines(const std::optional<std::string>& env, const std::string& env_name,
                                const std::filesystem::path& path) {
  if (env) return {net::split_relay_text(*env, ','), env_name, std::nullopt};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {{}, utf8_from_path(path), std::nullopt};
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<size_t>(max_file_bytes) + 1, '\0');
  if (in) in.read(text.data(), max_file_bytes + 1);
  if (!in && !in.eof()) return {{}, utf8_from_path(path), "cannot read " + utf8_from_path(path)};
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(max_file_bytes))
    return {{}, utf8_from_path(path), utf8_from_path(path) + " is larger than 64 KiB; not used"};
  return {net::split_relay_text(text, '\n'), utf8_from_path(path), std::nullopt};
}

}  // namespace

ServerSettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir) {
  auto read = read_setting_lines(relays_env, "TAVRO_RELAYS", data_dir / "relays");
  if (read.error) return {{}, {*read.error}};
  ServerSettings out;
  auto list = net::parse_relay_lines(read.lines);
  for (const auto& url : list.relays) out.urls.push_back(url.text);
  for (const auto& e : list.errors) out.errors.push_back(read.source + ": " + e);
  return out;
}

LookupSettings read_lookup_settings(const std::optional<std::string>& lookup_env,
                                    const std::filesystem::path& data_dir) {
  auto read = read_setting_lines(lookup_env, "TAVRO_LOOKUP", data_dir / "lookup");
  if (read.error) return {{}, {}, {*read.error}};
  LookupSettings out;
  for (size_t i = 0; i < read.lines.size(); ++i) {
    std::string_view entry = net::setting_entry(read.lines[i]);
    if (entry.empty()) continue;
    // Numbers count raw lines from 1, skipped ones included: a bad entry after one skipped line is
    // reported as entry 2.
    auto refused = [&](const std::string& why) { out.errors.push_back(fmt::format("{}: entry {}: {}", read.source, i + 1, why)); };
    if (is_dns_lookup_url(entry)) {
      auto server = parse_dns_lookup_url(entry);
      if (!server) {
        refused(server.error().text());
      } else if (std::none_of(out.dns.begin(), out.dns.end(), [&](const auto& s) { return s.text == server->text; })) {
        out.dns.push_back(std::move(*server));
      }
      continue;
    }
    auto url = net::parse_relay_url(entry);
    if (!url) {
      refused(url.error().message);
    } else if (std::find(out.urls.begin(), out.urls.end(), url->text) == out.urls.end()) {
      out.urls.push_back(url->text);
    }
  }
  return out;
}

}  // namespace tavro
