#pragma once

// The receiving side's file steps, in the order a receive runs them. Each
// blocks; the node runs them on its blocking workers. The caller holds the
// partial file's lock (partial_file_lock.hpp) from opening to storing, so
// two offers of one file never write into the same partial file at once.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/files/blake3_hash.hpp"
#include "core/base/error.hpp"
#include "core/files/file_handle.hpp"

namespace tavro {

struct PartialFile {
  std::filesystem::path path;
  FileHandle file;
  // Bytes already held; the file position, where new data are written.
  std::uint64_t offset = 0;
};

// Creates the partial file's folder with any missing parents and opens the
// partial file for reading and writing, creating it when missing and never
// truncating it on open. Its length is the starting offset; a file longer
// than `offered_size` (a longer file once used this name) is cut to 0 and
// the transfer starts at 0. The file position is left at the offset, where
// new data are written. Fails with StorageError (the system's reason as
// cause).
Result<PartialFile> open_partial_file(const std::filesystem::path& partial_path, std::uint64_t offered_size);

// Writes all of `bytes` at the file position and advances the offset.
// Fails with the system's message.
Result<void> append_to_partial(PartialFile& partial, std::span<const std::uint8_t> bytes);

// Forces the written data to stable storage. Fails with the system's message.
Result<void> sync_partial(const PartialFile& partial);

// Compares the finished hash with the digest the sender sent. On a
// difference closes and deletes the partial file (errors ignored: the next
// offer then starts from 0 or the checksum catches it again) and fails with
// HashMismatch; closed first because Windows keeps an open file.
Result<void> verify_partial(PartialFile& partial, const Blake3Hasher& hasher, const Digest& received);

// Creates `destination` with any missing parents and moves the partial file
// into it under the first free numbered form of `safe_name`, never replacing
// anything (unique_name.hpp). Returns the final path. Fails with
// StorageError; the partial file then stays for a later resume.
Result<std::filesystem::path> store_received_file(const std::filesystem::path& partial_path,
                                                  const std::filesystem::path& destination,
                                                  std::string_view safe_name);

// Removes the partial folder if it is empty; any error is ignored, since a
// folder still in use by another transfer must stay.
void remove_partial_folder_if_empty(const std::filesystem::path& partial_folder);

}  // namespace tavro
