#include "core/files/unique_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/files/name_fit.hpp"
#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/files/storage_error.hpp"

namespace tavro {

std::string numbered_name(std::string_view name, std::uint32_t n) {
  if (n == 0) return fit_name(name);
  return fit_name(name, fmt::format(" ({})", n));
}

Result<MoveOutcome> move_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return MoveOutcome::Taken;
    return std::unexpected(os_error("cannot link " + utf8_from_path(from) + " to " + utf8_from_path(to), errno));
  }
  // The file is already in place under its new name; a leftover old name
  // costs space but loses nothing, so its removal may fail quietly.
  ::unlink(from.c_str());
  return MoveOutcome::Moved;
}

Result<MoveOutcome> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return MoveOutcome::Moved;
  if (errno == EEXIST) return MoveOutcome::Taken;
  // File systems without RENAME_NOREPLACE (some network and FUSE ones)
  // report EINVAL; kernels without renameat2, ENOSYS.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return move_by_link(from, to);
  return std::unexpected(os_error("cannot move " + utf8_from_path(from) + " to " + utf8_from_path(to), errno));
}

Result<std::filesystem::path> move_to_unique_name(const std::filesystem::path& from,
                                                  const std::filesystem::path& folder, std::string_view name) {
  for (std::uint32_t n = 0; n <= unique_name_attempts; ++n) {
    auto to = folder / path_from_utf8(numbered_name(name, n));
    auto moved = move_no_replace(from, to);
    if (!moved) return std::unexpected(storage_error(moved.error()));
    if (*moved == MoveOutcome::Moved) return to;
  }
  return std::unexpected(storage_error(
      Error{fmt::format("no free name for {} in {}", name, utf8_from_path(folder)), nullptr, std::nullopt}));
}

std::string numbered_folder_name(std::string_view name, std::uint32_t n) {
  if (n == 0) return std::string(name);
  const std::string insert = fmt::format(" ({})", n);
  std::size_t keep = std::min(name.size(), max_file_name_bytes - insert.size());
  // Cut on a character boundary: never inside a UTF-8 sequence.
  while (keep > 0 && keep < name.size() && (static_cast<std::uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + insert;
}

Result<MoveOutcome> move_folder_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveOutcome::Moved;
  if (errno == EEXIST || errno == ENOTEMPTY) return MoveOutcome::Taken;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return std::unexpected(os_error("cannot move " + utf8_from_path(from) + " to " + utf8_from_path(to), errno));
  // Without RENAME_NOREPLACE: making the empty folder claims the name, and
  // a rename replaces an empty folder.
  if (::mkdir(to.c_str(), 0700) != 0) {
    if (errno == EEXIST) return MoveOutcome::Taken;
    return std::unexpected(os_error("cannot create " + utf8_from_path(to), errno));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::rmdir(to.c_str());
    return std::unexpected(os_error("cannot move " + utf8_from_path(from) + " to " + utf8_from_path(to), error));
  }
  return MoveOutcome::Moved;
}

Result<std::filesystem::path> move_folder_to_unique_name(const std::filesystem::path& from,
                                                         const std::filesystem::path& folder, std::string_view name) {
  for (std::uint32_t n = 0; n <= unique_name_attempts; ++n) {
    auto to = folder / path_from_utf8(numbered_folder_name(name, n));
    auto moved = move_folder_no_replace(from, to);
    if (!moved) return std::unexpected(storage_error(moved.error()));
    if (*moved == MoveOutcome::Moved) return to;
  }
  return std::unexpected(storage_error(
      Error{fmt::format("no free name for {} in {}", name, utf8_from_path(folder)), nullptr, std::nullopt}));
}

}  // namespace tavro
