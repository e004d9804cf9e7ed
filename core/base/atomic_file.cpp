#include "core/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"

namespace tavro {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all_fd(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot write " + utf8_from_path(path), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path temporary_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> replace_file(const fs::path& path, std::string_view contents) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error("cannot create folder " + utf8_from_path(parent), ec.value()));
  }
  const fs::path tmp = temporary_sibling(path);
  {
    // Owner-only: these files hold what the user received and whom they
    // paired with. A left-over temporary file keeps its mode through
    // O_TRUNC, hence the fchmod.
    Fd file{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (file.fd < 0) return std::unexpected(os_error("cannot create " + utf8_from_path(tmp), errno));
    if (::fchmod(file.fd, 0600) != 0) return std::unexpected(os_error("cannot create " + utf8_from_path(tmp), errno));
    if (auto r = write_all_fd(file.fd, contents, tmp); !r) return r;
    if (::fsync(file.fd) != 0) return std::unexpected(os_error("cannot flush " + utf8_from_path(tmp), errno));
    if (::close(file.fd) != 0) {
      file.fd = -1;
      return std::unexpected(os_error("cannot write " + utf8_from_path(tmp), errno));
    }
    file.fd = -1;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(os_error("cannot replace " + utf8_from_path(path), errno));
  // The rename itself is only durable once the folder is flushed; a failure
  // here leaves a complete file either way, so it is not reported.
  Fd dir{::open((parent.empty() ? fs::path(".") : parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_error("cannot read " + utf8_from_path(path), errno));
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot read " + utf8_from_path(path), errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(out)};
}

}  // namespace tavro
