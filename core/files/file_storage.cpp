#include "core/files/file_storage.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/error_code.hpp"
#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/files/storage_error.hpp"
#include "core/files/unique_name.hpp"

namespace tavro {

namespace {

// One for the process: every receive folder's unfinished files are made and
// tidied by this process alone.
std::mutex& partial_folder_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<PartialFile> open_partial_file(const std::filesystem::path& partial_path, std::uint64_t offered_size) {
  // The folder of unfinished files is the owner's alone, as the files it
  // will become are not yet where the user put them on purpose.
  const std::filesystem::path folder = partial_path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec)
    return std::unexpected(
        storage_error(os_error("cannot create " + utf8_from_path(folder.parent_path()), ec.value())));

  // Held from making the folder until our file is in it: a transfer that has
  // just stored its file removes the folder when it is empty, and would
  // otherwise remove it in that instant, under the file we are about to open.
  std::lock_guard folder_guard(partial_folder_mutex());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(folder), errno)));
  if (::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(folder), errno)));

  FileHandle file(::open(partial_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (file.fd < 0)
    return std::unexpected(storage_error(os_error("cannot open " + utf8_from_path(partial_path), errno)));

  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return std::unexpected(storage_error(os_error("cannot read " + utf8_from_path(partial_path), errno)));
  auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > offered_size) {
    if (::ftruncate(file.fd, 0) != 0)
      return std::unexpected(storage_error(os_error("cannot cut " + utf8_from_path(partial_path), errno)));
    length = 0;
  }
  if (auto placed = seek_to(file, length); !placed)
    return std::unexpected(storage_error(os_error("cannot read " + utf8_from_path(partial_path), errno)));
  return PartialFile{partial_path, std::move(file), length};
}

Result<void> append_to_partial(PartialFile& partial, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(partial.file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    partial.offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> sync_partial(const PartialFile& partial) {
  if (::fsync(partial.file.fd) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> verify_partial(PartialFile& partial, const Blake3Hasher& hasher, const Digest& received) {
  if (hasher.finish() == received) return {};
  partial.file = FileHandle{};
  std::error_code ignored;
  std::filesystem::remove(partial.path, ignored);
  return fail(ErrorCode::HashMismatch);
}

Result<std::filesystem::path> store_received_file(const std::filesystem::path& partial_path,
                                                  const std::filesystem::path& destination,
                                                  std::string_view safe_name) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return std::unexpected(storage_error(os_error("cannot create " + utf8_from_path(destination), ec.value())));
  return move_to_unique_name(partial_path, destination, safe_name);
}

void remove_partial_folder_if_empty(const std::filesystem::path& partial_folder) {
  std::lock_guard folder_guard(partial_folder_mutex());
  ::rmdir(partial_folder.c_str());
}

}  // namespace tavro
