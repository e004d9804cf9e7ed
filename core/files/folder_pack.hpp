#pragma once

// Folders travel as one ZIP archive, packed afresh on every send. All of
// this blocks; the caller runs it on a blocking worker.

#include <filesystem>
#include <string>

#include "core/base/error.hpp"
#include "core/files/zip_writer.hpp"

namespace tavro {

// The archive's root entry and file name: the folder's last component as
// UTF-8, or "Folder" when the path has none (the file system root).
std::string archive_root_name(const std::filesystem::path& folder);

// Writes `folder` into a new archive at `archive`: a directory entry for the
// root (`root_name` + "/"), then each folder's children sorted by the bytes
// of their names, sub-folders recursively, every entry named with "/"
// between components. Symbolic links (whatever they point to), sockets,
// named pipes and devices are left out.
// Fails on the first error (unreadable folder or file, a member that reaches
// `member_limit`, a write error); what was written then stays.
Result<void> write_folder_archive(const std::filesystem::path& folder, const std::string& root_name,
                                  const std::filesystem::path& archive,
                                  std::uint64_t member_limit = zip_member_limit);

// Makes the fresh folder "tavro-zip-<uuid v4>" in `temp_root`, writes the
// archive "<root name>.zip" of `folder` in it, and returns its path. Fails
// as write_folder_archive, or when the folder cannot be made. Nothing is
// deleted afterwards, whatever becomes of the transfer.
Result<std::filesystem::path> pack_folder(const std::filesystem::path& folder,
                                          const std::filesystem::path& temp_root);

// What a path given to send becomes: a folder (followed through links, but
// not itself a link) is packed and replaced by its archive; anything else,
// an unreadable path included, is used unchanged so the send reports it.
// Fails only when packing fails, and then the path is skipped quietly.
Result<std::filesystem::path> prepare_send_path(const std::filesystem::path& path,
                                                const std::filesystem::path& temp_root);

}  // namespace tavro
