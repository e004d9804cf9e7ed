#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tavro::test {

// A file's or folder's modification time in whole seconds since 1970.
inline std::int64_t time_of(const std::filesystem::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(std::filesystem::last_write_time(p)).time_since_epoch())
      .count();
}

inline void set_time(const std::filesystem::path& p, std::int64_t seconds) {
  std::filesystem::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

}  // namespace tavro::test
