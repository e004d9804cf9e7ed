#include "core/files/folder_pack.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/base/utf8_lossy.hpp"
#include "core/base/uuid_v4.hpp"
#include "core/files/file_source.hpp"

namespace tavro {

namespace {

Result<std::vector<std::filesystem::directory_entry>> sorted_children(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> children;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(*it);
  if (ec) return std::unexpected(os_error("cannot list " + utf8_from_path(folder), ec.value()));
  // Byte order of the names: std::string compares as unsigned char.
  std::ranges::sort(children, {}, [](const auto& e) { return e.path().filename().native(); });
  return children;
}

Result<void> add_file(ZipWriter& zip, const std::filesystem::path& path, const std::string& entry) {
  // O_NOFOLLOW: a file swapped for a link after listing is not followed.
  // O_NONBLOCK: a named pipe yields what is there instead of blocking.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(os_error("cannot open " + utf8_from_path(path), errno));
  return zip_add_file(zip, entry, file);
}

Result<void> add_folder(ZipWriter& zip, const std::filesystem::path& folder, const std::string& prefix) {
  if (auto d = zip_add_directory(zip, prefix.ends_with('/') ? prefix : prefix + "/"); !d) return d;
  auto children = sorted_children(folder);
  if (!children) return std::unexpected(children.error());
  for (const auto& child : *children) {
    std::string entry = prefix + "/" + utf8_lossy(child.path().filename().native());
    std::error_code ec;
    auto status = child.symlink_status(ec);
    if (ec) return std::unexpected(os_error("cannot read " + utf8_from_path(child.path()), ec.value()));
    // Links, sockets, named pipes and devices hold no content of the
    // folder's own: they are left out.
    if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) continue;
    auto added = std::filesystem::is_directory(status) ? add_folder(zip, child.path(), entry)
                                                       : add_file(zip, child.path(), entry);
    if (!added) return added;
  }
  return {};
}

}  // namespace

std::string archive_root_name(const std::filesystem::path& folder) {
  return file_name_text(folder).value_or("Folder");
}

Result<void> write_folder_archive(const std::filesystem::path& folder, const std::string& root_name,
                                  const std::filesystem::path& archive, std::uint64_t member_limit) {
  auto zip = zip_create(archive, member_limit);
  if (!zip) return std::unexpected(zip.error());
  if (auto added = add_folder(*zip, folder, root_name); !added) return added;
  return zip_finish(*zip);
}

Result<std::filesystem::path> pack_folder(const std::filesystem::path& folder,
                                          const std::filesystem::path& temp_root) {
  auto dir = temp_root / path_from_utf8("tavro-zip-" + new_uuid_v4());
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error("cannot create " + utf8_from_path(dir), errno));
  std::string root = archive_root_name(folder);
  auto archive = dir / path_from_utf8(root + ".zip");
  if (auto written = write_folder_archive(folder, root, archive); !written) return std::unexpected(written.error());
  return archive;
}

Result<std::filesystem::path> prepare_send_path(const std::filesystem::path& path,
                                                const std::filesystem::path& temp_root) {
  struct stat followed {};
  struct stat own {};
  if (::stat(path.c_str(), &followed) != 0 || ::lstat(path.c_str(), &own) != 0) return path;
  if (S_ISDIR(followed.st_mode) && !S_ISLNK(own.st_mode)) return pack_folder(path, temp_root);
  return path;
}

}  // namespace tavro
