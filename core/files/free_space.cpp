#include "core/files/free_space.hpp"

#include <algorithm>
#include <system_error>

namespace tavro {

std::uint64_t free_space_margin(std::uint64_t capacity) {
  constexpr std::uint64_t one_gib = std::uint64_t{1} << 30;
  return std::min(one_gib, capacity / 20);
}

std::uint64_t usable_space(const FileSystemSpace& space) {
  const std::uint64_t margin = free_space_margin(space.capacity);
  return space.available > margin ? space.available - margin : 0;
}

std::optional<FileSystemSpace> space_of(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder;
  std::error_code ec;
  while (!std::filesystem::exists(probe, ec)) {
    if (!probe.has_relative_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  auto info = std::filesystem::space(probe, ec);
  if (ec) return std::nullopt;
  return FileSystemSpace{info.capacity, info.available};
}

std::uint64_t partial_length(const std::filesystem::path& partial, std::uint64_t offered_size) {
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(partial, ec);
  if (ec || length > offered_size) return 0;
  return length;
}

}  // namespace tavro
