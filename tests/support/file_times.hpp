#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "core/base/posix_compat.hpp"

namespace tavro::test {

// A file's or folder's modification time in whole seconds since 1970.
inline std::int64_t time_of(const std::filesystem::path& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::file_clock::to_sys(std::filesystem::last_write_time(p)).time_since_epoch())
      .count();
}

// Through utimensat, which the Windows build gives folders too (the C
// library's call there takes files only).
inline void set_time(const std::filesystem::path& p, std::int64_t seconds) {
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + p.string());
}

}  // namespace tavro::test
