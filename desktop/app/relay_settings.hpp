#pragma once

// Which relay servers and address lookup services the program uses, each a
// list of "https://host:port/" URLs: from TAVRO_RELAYS / TAVRO_LOOKUP
// (comma-separated) when set, else from the data folder's "relays" /
// "lookup" file (one URL a line, "#" starts a comment). There is no default.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct ServerSettings {
  std::vector<std::string> urls;
  // One line per entry that was left out, or a file that could not be read.
  std::vector<std::string> errors;
};

ServerSettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir);
ServerSettings read_lookup_settings(const std::optional<std::string>& lookup_env,
                                    const std::filesystem::path& data_dir);

}  // namespace tavro
