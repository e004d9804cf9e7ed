#include "desktop/os/known_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tavro::os {
namespace {

// An environment variable holding an absolute path, else none (the XDG rules
// ignore relative values).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> profile_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> app_data_folder() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = profile_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  if (auto dir = absolute_env("XDG_DOWNLOAD_DIR")) return dir;
  if (auto home = profile_folder()) return *home / "Downloads";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_folder() { return absolute_env("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> running_program() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace tavro::os
