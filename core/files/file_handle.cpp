#include "core/files/file_handle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/base/posix_compat.hpp"

namespace tavro {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

Result<std::size_t> read_some(const FileHandle& file, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

Result<void> seek_to(const FileHandle& file, std::uint64_t offset) {
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(std::strerror(errno));
  return {};
}

Result<Blake3Hasher> hash_file_prefix(const FileHandle& file, std::uint64_t length,
                                      std::span<std::uint8_t> buffer) {
  if (::lseek(file.fd, 0, SEEK_SET) < 0) return fail(std::strerror(errno));
  auto hasher = Blake3Hasher::plain();
  std::uint64_t done = 0;
  while (done < length) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
    auto n = read_some(file, buffer.first(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("early eof");
    hasher.update(buffer.first(*n));
    done += *n;
  }
  return hasher;
}

}  // namespace tavro
