#pragma once

// The few POSIX file calls the file code uses, for Windows: there a path's
// native form is UTF-16, so these take wide paths, open files in binary mode,
// and map the Win32 errors the callers look at onto errno values. On other
// systems this header adds nothing. Build with _FILE_OFFSET_BITS=64 so that
// stat, lseek and ftruncate see 64-bit sizes.
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <windows.h>
// windows.h still defines these 16-bit-era pointer words as nothing.
#undef far
#undef near

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>

// The child processes we start never inherit our file descriptors.
#define O_CLOEXEC _O_NOINHERIT
// Creating a symbolic link on Windows takes a privilege ordinary programs do
// not have; files are opened without a no-follow flag.
#define O_NOFOLLOW 0
// Folders cannot be opened as files (the caller's folder flush is skipped),
// and a folder holds no named pipes to block on.
#define O_DIRECTORY 0
#define O_NONBLOCK 0
#define S_IFLNK 0xA000
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)

namespace tavro::detail {
inline int errno_from_win32(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    default:
      return EIO;
  }
}

inline int win32_result(BOOL ok) {
  if (ok) return 0;
  errno = errno_from_win32(GetLastError());
  return -1;
}
}  // namespace tavro::detail

// Opens as POSIX systems do: others may read, write, rename and delete the
// file while it is open. A receive moves its finished partial file into place
// while still holding it open (its lock must cover the move), which the C
// library's _wopen, sharing no delete access, would refuse. Windows files
// have no mode bits, so `mode` has no effect; the handle is not inherited.
inline int open(const wchar_t* path, int flags, int /*mode*/ = 0) {
  DWORD access = 0;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      access = GENERIC_WRITE;
      break;
    case O_RDWR:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      access = GENERIC_READ;
      break;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & O_CREAT) && (flags & O_EXCL))
    disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC))
    disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT)
    disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC)
    disposition = TRUNCATE_EXISTING;
  HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = tavro::detail::errno_from_win32(GetLastError());
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), access == GENERIC_READ ? _O_RDONLY : 0);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

// `mode` is ASCII ("rb").
inline FILE* fopen(const wchar_t* path, const char* mode) {
  wchar_t wide_mode[8] = {};
  for (std::size_t i = 0; mode[i] != '\0' && i + 1 < std::size(wide_mode); ++i)
    wide_mode[i] = static_cast<wchar_t>(mode[i]);
  return ::_wfopen(path, wide_mode);
}

inline int mkdir(const wchar_t* path, int) { return ::_wmkdir(path); }

inline int rmdir(const wchar_t* path) { return ::_wrmdir(path); }

inline int unlink(const wchar_t* path) { return ::_wunlink(path); }

inline int chmod(const wchar_t* path, int mode) { return ::_wchmod(path, mode); }

inline int stat(const wchar_t* path, struct stat* st) { return ::_wstat64(path, st); }

// Like stat, but a symbolic link or junction reports itself.
inline int lstat(const wchar_t* path, struct stat* st) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *st = {};
    st->st_mode = S_IFLNK;
    return 0;
  }
  return ::_wstat64(path, st);
}

// Replaces an existing file, as rename does on POSIX systems.
inline int rename(const wchar_t* from, const wchar_t* to) {
  return tavro::detail::win32_result(MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

inline int link(const wchar_t* from, const wchar_t* to) {
  return tavro::detail::win32_result(CreateHardLinkW(to, from, nullptr));
}

#define AT_FDCWD (-100)
#define RENAME_NOREPLACE 1
// Only what the callers use: both paths from the working folder, and never
// replacing the target (Windows' own default for a move).
inline int renameat2(int, const wchar_t* from, int, const wchar_t* to, unsigned) {
  return tavro::detail::win32_result(MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH));
}

inline int fsync(int fd) { return ::_commit(fd); }

// Only what the callers use: a path from the working folder, the access time
// left alone, the modification time set. Folders open only with backup
// semantics, which the C library's _wutime does not ask for.
#define UTIME_OMIT ((1l << 30) - 2l)
inline int utimensat(int, const wchar_t* path, const struct timespec times[2], int) {
  HANDLE handle = CreateFileW(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tavro::detail::win32_result(FALSE);
  // 100-nanosecond intervals since 1601.
  const std::uint64_t ticks = static_cast<std::uint64_t>(times[1].tv_sec + 11'644'473'600ll) * 10'000'000u +
                              static_cast<std::uint64_t>(times[1].tv_nsec / 100);
  FILETIME modified{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  BOOL ok = SetFileTime(handle, nullptr, nullptr, &modified);
  DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return tavro::detail::win32_result(ok);
}

// Windows reports owner 0 for every file, and the temporary folder is the
// user's own: every file there counts as ours.
inline unsigned getuid() { return 0; }

// Windows files have no mode bits; a new file takes the access list of its
// folder, which in the user's profile admits the user alone.
inline int fchmod(int, int) { return 0; }

// A positional write that leaves the file position where it was, as pwrite
// does.
inline ssize_t pwrite(int fd, const void* data, std::size_t size, std::int64_t offset) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  std::int64_t position = ::_lseeki64(fd, 0, SEEK_CUR);
  if (position < 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD written = 0;
  BOOL ok = WriteFile(handle, data, static_cast<DWORD>(size), &written, &at);
  int error = ok ? 0 : tavro::detail::errno_from_win32(GetLastError());
  if (::_lseeki64(fd, position, SEEK_SET) < 0) return -1;
  if (!ok) {
    errno = error;
    return -1;
  }
  return static_cast<ssize_t>(written);
}

#endif
