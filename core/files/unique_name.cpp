#include "core/files/unique_name.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace tavro
