#pragma once

// Putting a received file under a name nothing else has.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro {

// How many numbered names are tried after the plain one before giving up.
inline constexpr std::uint32_t unique_name_attempts = 10'000;

// `name` for n = 0; otherwise "{stem} ({n}){extension}", the extension being
// the last "." and what follows it unless that dot starts the name:
// "report.pdf" -> "report (1).pdf", ".profile" -> ".profile (1)". The stem
// is shortened as fit_name does so the name fits 255 bytes.
std::string numbered_name(std::string_view name, std::uint32_t n);

enum class MoveOutcome { Moved, Taken };

// Moves `from` to `to` unless something already exists at `to` (then Taken
// and both are left as they were), atomically, so a file another program
// creates at `to` at the same moment is never replaced. Uses renameat2 with
// RENAME_NOREPLACE and, on file systems that refuse it, move_by_link.
// Fails with the system's reason for any other failure.
Result<MoveOutcome> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same through a hard link to `to` and removing `from`.
Result<MoveOutcome> move_by_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` into `folder` under numbered_name(name, n) for the first n
// from 0 at which nothing exists, and returns the path. Fails with
// StorageError (the system's reason as cause) when a move fails, or when
// names 0 to unique_name_attempts are all taken; `from` then stays.
Result<std::filesystem::path> move_to_unique_name(const std::filesystem::path& from,
                                                  const std::filesystem::path& folder, std::string_view name);

// A folder's numbered name: `name` for n = 0, else "{name} ({n})" with the
// whole name as stem (a folder has no extension), cut on a character
// boundary so it fits 255 bytes.
std::string numbered_folder_name(std::string_view name, std::uint32_t n);

// Moves the folder `from` to `to` unless something exists there (then
// Taken), never replacing anything: renameat2 with RENAME_NOREPLACE, and on
// file systems that refuse it, claiming the name with an empty folder that
// the rename then replaces. Fails with the system's reason.
Result<MoveOutcome> move_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the folder `from` into `folder` under numbered_folder_name(name, n)
// for the first free n and returns the path. Fails as move_to_unique_name.
Result<std::filesystem::path> move_folder_to_unique_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& folder, std::string_view name);

}  // namespace tavro
