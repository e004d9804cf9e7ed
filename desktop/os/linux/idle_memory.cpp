// Gives the memory back that the program kept from a page it no longer
// shows.

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {
namespace {

// A read-only mapping of a file, and whether it holds pages of its own (a
// library's relocated constants), which dropping would lose.
struct FileMapping {
  unsigned long start = 0;
  unsigned long end = 0;
  bool holds_copies = false;
};

std::vector<FileMapping> read_only_file_mappings() {
  std::vector<FileMapping> mappings;
  bool in_one = false;  // the smaps lines being read belong to a kept mapping
  std::ifstream smaps("/proc/self/smaps");
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0, inode = 0, kilobytes = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu", &start, &end, perms, &inode) == 4) {
      in_one = inode != 0 && perms[1] != 'w';
      if (in_one) mappings.push_back(FileMapping{start, end, false});
    } else if (in_one && std::sscanf(line.c_str(), "Anonymous: %lu kB", &kilobytes) == 1) {
      mappings.back().holds_copies = kilobytes > 0;
    }
  }
  return mappings;
}

}  // namespace

void give_back_idle_memory() {
  malloc_trim(0);
  // The code and constants of the web engine and its renderer stay mapped
  // after the page is gone, tens of megabytes that nothing runs until the
  // next show. A file's mapping that holds no page of its own is dropped
  // from this process alone: its pages stay in the system's file cache, so
  // the next show (and its new web process, which maps the same libraries)
  // finds them there instead of reading them from the disk again.
  for (const FileMapping& m : read_only_file_mappings()) {
    if (m.holds_copies) continue;
    madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
  }
}

}  // namespace tavro::os
