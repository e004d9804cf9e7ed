/*
 * Finds the user's folders from environment variables, falling back to the usual places under
 * HOME. The downloads folder has one more source between the two, the user-dirs.dirs file. An
 * empty result means no source gave an absolute path; a returned path is not checked for
 * existence.
 */
#include "desktop/os/known_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tavro::os {
namespace {

// An environment variable holding an absolute path, else none (the XDG rules
// ignore relative values).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, as its first byte is the terminating zero.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> config_folder() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto home = absolute_env("HOME")) return *home / ".config";
  return std::nullopt;
}

// `key` in user-dirs.dirs as xdg-user-dirs writes and reads it: lines
// KEY="$HOME/relative" or KEY="/absolute", "\" escaping the next byte;
// anything else is ignored, and the last line for a key counts.
std::optional<std::filesystem::path> user_dir(const std::string& key) {
  auto config = config_folder();
  auto home = absolute_env("HOME");
  if (!config) return std::nullopt;
  // If the file cannot be opened, the loop reads nothing and the result stays empty.
  std::ifstream in(*config / "user-dirs.dirs");
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = line;
    auto skip_blanks = [&] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    };
    skip_blanks();
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    skip_blanks();
    // This also rejects longer names that merely begin with `key`.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks();
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    // The last quote on the line closes the value, so escaped quotes inside stay part of it and
    // anything after it is ignored.
    auto close = rest.rfind('"');
    if (close == std::string_view::npos) continue;
    rest = rest.substr(0, close);
    std::string value;
    if (rest.starts_with("$HOME")) {
      // Without HOME only the "$HOME" lines are skipped; absolute ones still count.
      if (!home) continue;
      rest.remove_prefix(5);
      value = home->string();
    } else if (!rest.starts_with('/')) {
      continue;
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    // Only lines that parsed get this far, so a later malformed one does not undo an earlier
    // result.
    found = std::filesystem::path(value);
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> app_data_folder() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = profile_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  // The environment wins over the file, and Downloads under HOME is the last resort.
  if (auto dir = absolute_env("XDG_DOWNLOAD_DIR")) return dir;
  if (auto dir = user_dir("XDG_DOWNLOAD_DIR")) return dir;
  if (auto home = profile_folder()) return *home / "Downloads";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_folder() { return absolute_env("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> running_program() {
  // The kernel keeps this link to the running executable, so the answer does not depend on argv[0]
  // or PATH.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace tavro::os
