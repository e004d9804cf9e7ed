#pragma once

// What becomes of a verified archive that is a folder's: unpacked into the
// receive folder as the folder it was, or kept as the archive when the user
// asked for archives or when there is no room to unpack. Blocks; the caller
// runs it on a blocking worker, holding the partial file's lock.

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace tavro {

struct PlacedArchive {
  std::filesystem::path path;
  bool folder = false;                      // unpacked, else kept as the archive
  std::optional<std::string> kept_because;  // why an archive was kept though unpacking was wanted
};

// Places the verified folder archive at `partial` (whose name is
// `safe_name`, "<folder>.zip") in `receive_folder`. Its directory is checked
// first, and a hostile or broken archive fails with "cannot unpack
// {safe_name}" and the reason, kind refused: the caller then deletes it.
// With `keep_archive`, or when the folder's files would not fit in the
// usable space, or when unpacking fails for want of storage, the archive is
// moved to a free name like any received file (and the reason said);
// otherwise it is unpacked through a staging folder beside `partial` and
// removed. Fails with StorageError when even keeping the archive fails.
Result<PlacedArchive> place_folder_archive(const std::filesystem::path& partial,
                                           const std::filesystem::path& receive_folder, const std::string& safe_name,
                                           bool keep_archive);

}  // namespace tavro
