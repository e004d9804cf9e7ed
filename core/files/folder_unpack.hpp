#pragma once

// A received folder archive checked and unpacked. The archive comes from
// another device and is never trusted: its whole directory is checked
// before anything is written, and every entry name passes the same rules
// as a received file's name. All of this blocks; the caller runs it on a
// blocking worker.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/files/resume_key.hpp"

namespace tavro {

// Whether the file at `archive` is a folder's archive offered under `key`:
// its end record carries folder_archive_comment(key) (folder_format.hpp).
// Anything else, an unreadable file included, is an ordinary file.
bool is_folder_archive(const std::filesystem::path& archive, const ResumeKey& key);

struct UnpackEntry {
  std::vector<std::string> parts;  // safe names below the root; none for the root itself
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t data_offset = 0;  // of the data in the archive
  std::uint32_t crc = 0;
  std::optional<std::uint32_t> modified;  // seconds since 1970, when the archive says
};

struct UnpackPlan {
  std::string root;                  // the folder's safe name
  std::vector<UnpackEntry> entries;  // in archive order, the root first
  std::uint64_t bytes = 0;           // of all files' data
};

// Reads and checks the directory of the folder archive at `archive`. Fails,
// with the reason, for an archive that is not what a folder's archive may
// be: a record out of place or damaged, members that overlap or leave gaps,
// more than folder_max_entries entries or folder_max_directory_bytes of
// directory, a compressed or encrypted member, a name that is not UTF-8 or
// longer than folder_max_name_bytes, a name part the safe-name rules refuse
// (an absolute name, "..", "."), an entry outside the root folder or in a
// folder the archive does not hold, a link, device or other special file,
// two entries for one name, or a name that is both a file and a folder.
Result<UnpackPlan> read_unpack_plan(const std::filesystem::path& archive);

// Writes the plan's folders and files from `archive` into the new folder
// `staging` (which must not exist; its parent must), checking each file's
// CRC, gives every entry the time the archive gives it, flushes it all to
// stable storage, then moves the folder into `destination` under the plan's
// root name, or the first free "name (n)", never replacing anything. Returns
// the final path. On any failure removes whatever it made. Fails with
// StorageError (the system's reason as cause) when writing or moving fails,
// and with "{entry} is damaged" when a file's CRC differs.
Result<std::filesystem::path> unpack_folder(const std::filesystem::path& archive, const UnpackPlan& plan,
                                            const std::filesystem::path& staging,
                                            const std::filesystem::path& destination);

}  // namespace tavro
