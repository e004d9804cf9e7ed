#include "desktop/app/receive_folder.hpp"

#include "desktop/os/known_folders.hpp"

namespace tavro {

std::filesystem::path resolve_receive_folder(const std::filesystem::path& data_dir) {
  if (auto downloads = os::downloads_folder()) return *downloads / "Tavro";
  if (auto profile = os::profile_folder()) return *profile / "Tavro";
  return data_dir / "Tavro";
}

}  // namespace tavro
