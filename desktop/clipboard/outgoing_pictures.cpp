#include "desktop/clipboard/outgoing_pictures.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "desktop/os/known_folders.hpp"
#include "desktop/os/private_folder.hpp"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr int max_same_second_pictures = 1000;

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("cannot write " + utf8_from_path(path), errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> make_outgoing_picture_folder(const std::optional<fs::path>& runtime, const fs::path& temp) {
  if (runtime) {
    fs::path folder = *runtime / "tavro-clipboard";
    if (auto usable = os::use_private_folder(folder); !usable) return std::unexpected(usable.error());
    return folder;
  }
  return os::make_private_folder(temp, "tavro-clipboard-");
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
  // Only a success is remembered; after a failure the next call tries again.
  if (folder) made = *folder;
  return folder;
}

Result<fs::path> write_outgoing_picture(const fs::path& folder, std::uint64_t unix_seconds,
                                        std::span<const std::uint8_t> png) {
  for (int n = 1; n <= max_same_second_pictures; ++n) {
    fs::path path = folder / path_from_utf8(n == 1 ? fmt::format("Clipboard {}.png", unix_seconds)
                                                   : fmt::format("Clipboard {} ({}).png", unix_seconds, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(os_error("cannot create " + utf8_from_path(path), errno));
    auto written = write_all(fd, png, path);
    if (::close(fd) != 0 && written) written = std::unexpected(os_error("cannot write " + utf8_from_path(path), errno));
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected(written.error());
    }
    return path;
  }
  return fail(fmt::format("cannot write a picture in {}: every name for second {} is taken", utf8_from_path(folder),
                          unix_seconds));
}

}  // namespace tavro
