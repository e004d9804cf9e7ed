#pragma once

// What a send reads: a file as it is, or a folder as the archive it
// travels as, made while it is read. Each step blocks; the node runs them on
// its blocking workers, one at a time per send.

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>

#include "core/base/error.hpp"
#include "core/files/blake3_hash.hpp"
#include "core/files/file_source.hpp"
#include "core/files/folder_archive.hpp"

namespace tavro {

struct SendSource {
  SendFileFacts facts;  // what the offer says; a folder's time is 0, its key from its listing
  std::variant<FileSource, FolderArchive> reader;
};

// A regular file at `path`: fails as read_send_file_facts and
// open_file_source do.
Result<SendSource> open_file_to_send(const std::filesystem::path& path);

// Whether `path` is a folder to send as an archive: a directory once links
// are followed, but not itself a link.
bool is_folder_to_send(const std::filesystem::path& path);

// The folder at `path` as its archive: fails as list_folder_archive does.
Result<SendSource> open_folder_to_send(const std::filesystem::path& path);

// Reads the next piece, up to min(size - done, buffer.size()) bytes. Fails
// with "{path} shrank while sending" when the source ends before `size`, or
// with the system's message.
Result<std::span<const std::uint8_t>> read_source_chunk(SendSource& source, std::uint64_t done,
                                                        std::span<std::uint8_t> buffer);

// Feeds the source's first `length` bytes, read from its start through
// `buffer`, to a fresh plain hasher, leaving the source at `length`. Fails
// with "early eof" when the source ends first, or as reading does.
Result<Blake3Hasher> hash_source_prefix(SendSource& source, std::uint64_t length, std::span<std::uint8_t> buffer);

}  // namespace tavro
