#pragma once

// Which relay servers the program uses: TAVRO_RELAYS (comma-separated
// URLs) when set, else the data folder's "relays" file (one URL a line, "#"
// starts a comment). There is no default relay.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

struct RelaySettings {
  std::vector<std::string> relays;
  // One line per entry that was left out, or a file that could not be read.
  std::vector<std::string> errors;
};

RelaySettings read_relay_settings(const std::optional<std::string>& relays_env, const std::filesystem::path& data_dir);

}  // namespace tavro
