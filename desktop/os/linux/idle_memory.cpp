// Gives the memory back that the program kept from a page it no longer
// shows.

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {

void give_back_idle_memory() {
  malloc_trim(0);
  // The code and constants of the web engine and its renderer stay resident
  // after the page is gone, tens of megabytes that nothing runs until the
  // next show. Pages of files not written to are only dropped from this
  // process: they come back from the file when next used.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0, inode = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %lu", &start, &end, perms, &inode) != 4) continue;
    if (inode == 0 || perms[1] == 'w') continue;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

}  // namespace tavro::os
