#include "core/files/file_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"
#include "core/base/utf8_lossy.hpp"

namespace tavro {

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> last;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return utf8_lossy(last->native());
}

Result<SendFileFacts> read_send_file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail("cannot read " + utf8_from_path(path), Error{std::strerror(errno), nullptr, std::nullopt});
  if (!S_ISREG(st.st_mode)) return fail(utf8_from_path(path) + " is not a file");
  auto name = file_name_text(path);
  if (!name) return fail("path has no file name");
  SendFileFacts facts;
  facts.name = std::move(*name);
  facts.size = static_cast<std::uint64_t>(st.st_size);
#ifdef _WIN32
  facts.modified_seconds = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
#else
  facts.modified_seconds = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
#endif
  facts.resume_key = resume_key(facts.name, facts.size, facts.modified_seconds);
  return facts;
}

Result<FileSource> open_file_source(const std::filesystem::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected(os_error("cannot open " + utf8_from_path(path), errno));
  return FileSource{path, std::move(file)};
}

Result<std::span<const std::uint8_t>> read_next_chunk(const FileSource& source, std::uint64_t done,
                                                      std::uint64_t size, std::span<std::uint8_t> buffer) {
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
  auto n = read_some(source.file, buffer.first(want));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return fail(utf8_from_path(source.path) + " shrank while sending");
  return std::span<const std::uint8_t>(buffer.first(*n));
}

}  // namespace tavro
