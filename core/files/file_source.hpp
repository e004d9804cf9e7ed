#pragma once

// The sending side's file steps. Each blocks; the node runs them on its
// blocking workers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/base/error.hpp"
#include "core/files/file_handle.hpp"
#include "core/files/resume_key.hpp"

namespace tavro {

// The last component of `path` as UTF-8 (bytes that are not UTF-8 become
// U+FFFD), ignoring trailing separators and "." components; none when there
// is no such component ("/", "..", "").
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// What an offer says about a file.
struct SendFileFacts {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified_seconds = 0;  // since 1970, 0 before it
  ResumeKey resume_key{};
};

// Reads the metadata of `path`, following links. Fails with "cannot read
// {path}" and the system's message as cause, with "{path} is not a file" for
// anything but a regular file, and with "path has no file name".
Result<SendFileFacts> read_send_file_facts(const std::filesystem::path& path);

struct FileSource {
  std::filesystem::path path;
  FileHandle file;
};

// Opens `path` for reading. Fails with "cannot open {path}: " and the
// system's message. Then hash_file_prefix re-hashes the receiver's prefix
// and leaves the position at the offset.
Result<FileSource> open_file_source(const std::filesystem::path& path);

// Reads the next piece, up to min(size - done, buffer.size()) bytes, into
// `buffer` and returns the bytes read. Fails with "{path} shrank while
// sending" when the file ends before `size`, or with the system's message.
Result<std::span<const std::uint8_t>> read_next_chunk(const FileSource& source, std::uint64_t done,
                                                      std::uint64_t size, std::span<std::uint8_t> buffer);

}  // namespace tavro
