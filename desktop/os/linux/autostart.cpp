#include "desktop/os/autostart.hpp"

#include <cstdlib>

#include "core/base/atomic_file.hpp"
#include "desktop/integration/desktop_entry.hpp"
#include "desktop/os/known_folders.hpp"

namespace tavro::os {
namespace {

Result<std::filesystem::path> autostart_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path dir;
  if (config != nullptr && *config == '/') {
    dir = config;
  } else if (auto home = profile_folder()) {
    dir = *home / ".config";
  } else {
    return fail("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  }
  auto file = dir / "autostart" / std::string(entry_file_name);
  // An entry under the doubled name of earlier versions keeps the user's
  // choice under the right name; beside a right one it would start Tavro
  // twice.
  auto old = file.parent_path() / std::string(old_entry_file_name);
  std::error_code ec;
  if (std::filesystem::exists(old, ec)) {
    if (std::filesystem::exists(file, ec)) {
      std::filesystem::remove(old, ec);
    } else {
      std::filesystem::rename(old, file, ec);
    }
  }
  return file;
}

}  // namespace

Result<void> enable_autostart(const std::filesystem::path& program) {
  auto file = autostart_file();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(os_error("could not create " + file->parent_path().string(), ec.value()));
  return replace_file(*file, autostart_entry(program));
}

Result<void> disable_autostart() {
  auto file = autostart_file();
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  // Removing a file that is not there sets no error, so turning autostart off twice succeeds.
  std::filesystem::remove(*file, ec);
  if (ec) return std::unexpected(os_error("could not remove " + file->string(), ec.value()));
  return {};
}

Result<bool> autostart_is_enabled() {
  auto file = autostart_file();
  if (!file) return std::unexpected(file.error());
  auto text = read_file_if_exists(*file);
  if (!text) return std::unexpected(text.error());
  return text->has_value() && !desktop_entry_hidden(**text);
}

}  // namespace tavro::os
