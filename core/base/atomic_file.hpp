#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro {

// "peers.json" -> "peers.json.tmp": the extension replaced by "json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Replaces the file at `path` with `contents` so that a crash leaves either
// the old or the new file whole: creates the parent folders, writes the
// temporary sibling, flushes it to stable storage, renames it over `path`
// and flushes the folder. Fails with what could not be done and the OS's
// reason. The file is the owner's alone (mode 0600).
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents);

// The file's whole contents, none when it does not exist, or the read error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace tavro
