#include "desktop/clipboard/outgoing_pictures.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "desktop/os/known_folders.hpp"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr int max_same_second_pictures = 1000;

Result<void> check_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(os_error("cannot use " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("cannot use " + folder.string() + ": not a folder of this user's");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(os_error("cannot make " + folder.string() + " private", errno));
  return {};
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("cannot write " + path.string(), errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> make_outgoing_picture_folder(const std::optional<fs::path>& runtime, const fs::path& temp) {
  if (runtime) {
    fs::path folder = *runtime / "tavro-clipboard";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(os_error("cannot create " + folder.string(), errno));
    if (auto checked = check_private_folder(folder); !checked) return std::unexpected(checked.error());
    return folder;
  }
  std::string pattern = (temp / "tavro-clipboard-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(os_error("cannot create a folder in " + temp.string(), errno));
  return fs::path(pattern);
}

Result<fs::path> outgoing_picture_folder() {
  static std::mutex lock;
  static std::optional<fs::path> made;
  std::lock_guard guard(lock);
  if (made) return *made;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  auto folder = make_outgoing_picture_folder(os::runtime_folder(), temp);
  if (folder) made = *folder;
  return folder;
}

Result<fs::path> write_outgoing_picture(const fs::path& folder, std::uint64_t unix_seconds,
                                        std::span<const std::uint8_t> png) {
  for (int n = 1; n <= max_same_second_pictures; ++n) {
    fs::path path = folder / (n == 1 ? fmt::format("Clipboard {}.png", unix_seconds)
                                     : fmt::format("Clipboard {} ({}).png", unix_seconds, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(os_error("cannot create " + path.string(), errno));
    auto written = write_all(fd, png, path);
    if (::close(fd) != 0 && written) written = std::unexpected(os_error("cannot write " + path.string(), errno));
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return path;
  }
  return fail(fmt::format("cannot write a picture in {}: every name for second {} is taken", folder.string(),
                          unix_seconds));
}

}  // namespace tavro
