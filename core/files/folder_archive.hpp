#pragma once

// A folder as the one ZIP archive it travels as, made while it is sent: the
// folder is listed first (names, sizes, times, nothing read), which fixes
// the archive's size, its resume key and every byte but the CRCs; then the
// archive's bytes are produced in order, reading each file as its turn
// comes. Nothing is written to disk. All of this blocks; the caller runs it
// on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/files/file_handle.hpp"
#include "core/files/resume_key.hpp"
#include "core/files/zip_records.hpp"

namespace tavro {

struct FolderArchive {
  std::string name;  // "<root name>.zip"
  std::vector<ZipMember> members;
  std::vector<std::filesystem::path> sources;  // the file or folder behind each member
  std::string comment;
  std::uint64_t size = 0;
  ResumeKey resume_key{};

  // Where reading stands: the member being read (members.size() once in the
  // directory), what is left of the record bytes in `pending`, and the open
  // file with the data still to read from it.
  std::uint64_t position = 0;
  std::size_t member = 0;
  std::vector<std::uint8_t> pending;
  std::size_t pending_at = 0;
  bool in_data = false;
  FileHandle file;
  std::uint64_t data_left = 0;
  std::uint32_t crc = 0;
};

// The archive's root entry and file name: the folder's last component as
// UTF-8, or "Folder" when the path has none (the file system root).
std::string archive_root_name(const std::filesystem::path& folder);

// Lists `folder` as its archive: a directory entry for the root, then each
// folder's children sorted by the bytes of their names, sub-folders in place,
// every entry named with "/" between components and carrying its
// modification time. Symbolic links (whatever they point to), sockets, named
// pipes and devices are left out. Fails with "cannot list {path}" or "cannot
// read {path}" and the system's reason, "{entry} is too large for the
// archive" for a file that reaches zip_member_limit bytes (`member_limit`
// lets tests reach it), "{entry}: name too long for the archive", or "{folder}
// holds more than {n} entries".
Result<FolderArchive> list_folder_archive(const std::filesystem::path& folder,
                                          std::uint64_t member_limit = zip_member_limit);

// Fills `buffer` with the archive's next bytes and returns how many; fewer
// than asked only at the end, 0 there. Fails with "cannot open {path}" or
// "cannot read {path}" and the system's reason, or "{path} shrank while
// sending" when a file ends before its listed size (a file that grew is cut
// at its listed size).
Result<std::size_t> read_folder_archive(FolderArchive& archive, std::span<std::uint8_t> buffer);

}  // namespace tavro
