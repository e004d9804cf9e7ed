#pragma once

// A small streaming ZIP writer for folder archives. It writes only what the
// archives need: DEFLATE level 6 members, stored directory entries, Unix
// modes, the fixed time 1980-01-01 00:00:00, the UTF-8 flag for names that
// are not ASCII. No member is ever written as ZIP64: one whose data reach
// 4 GiB fails instead. Only the archive as a whole uses ZIP64 records, and
// only where it must (more than 65,534 entries, or members and directory
// beyond the first 4 GiB of the file), as any writer without the large-file
// option does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/files/file_handle.hpp"

namespace tavro {

// A member's data (compressed or not) must stay below this; at this size the
// format's 32-bit fields would need ZIP64.
inline constexpr std::uint64_t zip_member_limit = 0xFFFF'FFFF;

struct ZipEntryRecord {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint32_t external_attributes = 0;
};

struct ZipWriter {
  std::filesystem::path path;
  FileHandle file;
  std::uint64_t position = 0;
  std::uint64_t member_limit = zip_member_limit;
  std::vector<ZipEntryRecord> entries;
  std::vector<std::uint8_t> in_buffer;
  std::vector<std::uint8_t> out_buffer;
};

// Creates the archive file at `path`, which must not exist yet. Members
// whose data reach `member_limit` bytes are refused (a parameter only so
// tests can reach it without writing 4 GiB). Fails with the system's reason.
Result<ZipWriter> zip_create(const std::filesystem::path& path, std::uint64_t member_limit = zip_member_limit);

// Adds a directory entry `name` (ending in "/"), stored, mode 40755.
// Fails with the system's reason.
Result<void> zip_add_directory(ZipWriter& zip, std::string_view name);

// Adds a file entry `name` holding everything `source` reads from its
// current position to its end, DEFLATE level 6, mode 100644. Fails with
// "{name} is too large for the archive" as soon as the member is known to
// reach the member limit (from the source's size before any data, or while
// reading), or with the system's reason for read or write errors. The
// writer is unusable after a failure.
Result<void> zip_add_file(ZipWriter& zip, std::string_view name, const FileHandle& source);

// Writes the central directory and its end record. Fails with the system's
// reason.
Result<void> zip_finish(ZipWriter& zip);

}  // namespace tavro
