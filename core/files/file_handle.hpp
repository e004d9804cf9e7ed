#pragma once

// An open file descriptor that closes itself, and the reading step both
// sides of a transfer share.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "core/files/blake3_hash.hpp"
#include "core/base/error.hpp"

namespace tavro {

// File data are read from and written to files in pieces of at most 256 KiB.
inline constexpr std::size_t transfer_chunk_size = 262'144;

// A transfer hands at most this much at a time between the network and the
// blocking workers (core/files/transfer_memory.hpp sizes each slot): each
// hand-over between threads costs wake-ups, so four chunks travel together.
inline constexpr std::size_t transfer_slot_size = 4 * transfer_chunk_size;

struct FileHandle {
  int fd = -1;

  FileHandle() = default;
  explicit FileHandle(int fd) : fd(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
};

// Reads up to buffer.size() bytes at the file position, retrying on EINTR.
// 0 means the end of the file. Fails with the system's message.
Result<std::size_t> read_some(const FileHandle& file, std::span<std::uint8_t> buffer);

// Moves the file position to `offset`. Fails with the system's message.
Result<void> seek_to(const FileHandle& file, std::uint64_t offset);

// Feeds the first `length` bytes of `file`, read from its start in pieces of
// up to buffer.size(), to a fresh plain hasher and returns it, leaving the
// file position at `length`. Fails with "early eof" when the file ends first,
// or with the system's message.
Result<Blake3Hasher> hash_file_prefix(const FileHandle& file, std::uint64_t length,
                                      std::span<std::uint8_t> buffer);

}  // namespace tavro
