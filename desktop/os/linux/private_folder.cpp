/*
 * Prepares folders that only the current user can enter, either at a fixed path or under a fresh
 * unique name.
 */
#include "desktop/os/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavro::os {

Result<void> use_private_folder(const std::filesystem::path& folder) {
  // A folder that already exists is accepted here and has to pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error("cannot create " + folder.string(), errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the folder test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error("cannot use " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("cannot use " + folder.string() + ": not a folder of this user's");
  // Mode 0755 leaves 055 under the mask and is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(os_error("cannot make " + folder.string() + " private", errno));
  return {};
}

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700 and writes the chosen name over the X's in
  // `pattern`.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(os_error("cannot create a folder in " + parent.string(), errno));
  return std::filesystem::path(pattern);
}

}  // namespace tavro::os
