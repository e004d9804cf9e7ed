#include "core/files/send_source.hpp"
#include "core/base/path_text.hpp"

#include <sys/stat.h>
#include <algorithm>

#include "core/base/overloaded.hpp"
#include "core/base/posix_compat.hpp"

namespace tavro {

Result<SendSource> open_file_to_send(const std::filesystem::path& path) {
  auto facts = read_send_file_facts(path);
  if (!facts) return std::unexpected(facts.error());
  auto file = open_file_source(path);
  if (!file) return std::unexpected(file.error());
  return SendSource{std::move(*facts), std::move(*file)};
}

bool is_folder_to_send(const std::filesystem::path& path) {
  struct stat followed {};
  struct stat own {};
  if (::stat(path.c_str(), &followed) != 0 || ::lstat(path.c_str(), &own) != 0) return false;
  return S_ISDIR(followed.st_mode) && !S_ISLNK(own.st_mode);
}

Result<SendSource> open_folder_to_send(const std::filesystem::path& path) {
  auto archive = list_folder_archive(path);
  if (!archive) return std::unexpected(archive.error());
  SendFileFacts facts{archive->name, archive->size, 0, archive->resume_key};
  return SendSource{std::move(facts), std::move(*archive)};
}

Result<std::span<const std::uint8_t>> read_source_chunk(SendSource& source, std::uint64_t done,
                                                        std::span<std::uint8_t> buffer) {
  const std::uint64_t size = source.facts.size;
  return std::visit(
      overloaded{
          [&](FileSource& file) { return read_next_chunk(file, done, size, buffer); },
          [&](FolderArchive& archive) -> Result<std::span<const std::uint8_t>> {
            auto want = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size())));
            auto n = read_folder_archive(archive, want);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return fail(utf8_from_path(archive.sources.front()) + " shrank while sending");
            return std::span<const std::uint8_t>(want.first(*n));
          },
      },
      source.reader);
}

Result<Blake3Hasher> hash_source_prefix(SendSource& source, std::uint64_t length, std::span<std::uint8_t> buffer) {
  if (auto* file = std::get_if<FileSource>(&source.reader)) return hash_file_prefix(file->file, length, buffer);
  auto& archive = std::get<FolderArchive>(source.reader);
  Blake3Hasher hasher = Blake3Hasher::plain();
  for (std::uint64_t done = 0; done < length;) {
    auto want = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size())));
    auto n = read_folder_archive(archive, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("early eof");
    hasher.update(want.first(*n));
    done += *n;
  }
  return hasher;
}

}  // namespace tavro
