#pragma once

// The user's well-known folders, as the operating system names them.

#include <filesystem>
#include <optional>

namespace tavro::os {

// The per-user application-data folder (Linux: $XDG_DATA_HOME, else
// ~/.local/share; Windows: RoamingAppData). None when it cannot be named.
std::optional<std::filesystem::path> app_data_folder();
// The user's Downloads folder (Linux: $XDG_DOWNLOAD_DIR, else its line in
// user-dirs.dirs of the configuration folder, else ~/Downloads).
std::optional<std::filesystem::path> downloads_folder();
// The user's profile (home) folder.
std::optional<std::filesystem::path> profile_folder();
// A user-private folder for sockets (Linux: $XDG_RUNTIME_DIR); none when the
// system offers none.
std::optional<std::filesystem::path> runtime_folder();
// The full path of the running program.
std::optional<std::filesystem::path> running_program();

}  // namespace tavro::os
