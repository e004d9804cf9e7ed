#pragma once

// Whether an incoming file fits on the receive folder's file system. A file
// that would fill the disk to the last byte leaves the rest of the machine
// without room, so a margin stays free: the smaller of 1 GiB and 5 % of the
// file system (a small disk or a test's tmpfs keeps most of its room usable).

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavro {

struct FileSystemSpace {
  std::uint64_t capacity = 0;   // size of the whole file system
  std::uint64_t available = 0;  // free for this user
};

// The bytes kept free on a file system of `capacity` bytes.
std::uint64_t free_space_margin(std::uint64_t capacity);

// The bytes a new file may take: what is available beyond the margin.
std::uint64_t usable_space(const FileSystemSpace& space);

// The space of the file system that holds `folder`, or of its nearest
// existing parent when it does not exist yet. Nothing when it cannot be read
// (the receive then finds out by writing).
std::optional<FileSystemSpace> space_of(const std::filesystem::path& folder);

// The bytes of `partial` already held for an offer of `offered_size`: its
// length when it exists and is not longer than the offer (a longer one is
// cut to 0 when opened), else 0.
std::uint64_t partial_length(const std::filesystem::path& partial, std::uint64_t offered_size);

}  // namespace tavro
