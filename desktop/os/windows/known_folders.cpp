/*
 * Finds the user's standard folders and the path of the running executable, with nullopt standing
 * for no answer. The folder lookups share one helper around the shell call.
 */
#include "desktop/os/known_folders.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

namespace tavro::os {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = std::filesystem::path(path);
  // Freed on failure too, as the shell call requires; the path above has already copied the text.
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> downloads_folder() { return known_folder(FOLDERID_Downloads); }

std::optional<std::filesystem::path> profile_folder() { return known_folder(FOLDERID_Profile); }

// Windows keeps no folder for sockets: the control channel is a named pipe.
std::optional<std::filesystem::path> runtime_folder() { return std::nullopt; }

std::optional<std::filesystem::path> running_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A path that does not fit returns the whole buffer size, so only a smaller length proves it
    // is complete: with 260 characters, 259 is accepted and 260 grows the buffer to 520.
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    // Cut short: the path is longer than the buffer.
    path.resize(path.size() * 2);
  }
}

}  // namespace tavro::os
