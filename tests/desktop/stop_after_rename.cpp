// Preloaded into a program under test to freeze it at a chosen moment: right
// after it renames a file over one whose name ends in
// TAVRO_TEST_STOP_AFTER_RENAME, the whole process stops (SIGSTOP), before it
// can do anything the rename was a step towards.

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <string_view>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int done = real(from, to);
  const char* watched = std::getenv("TAVRO_TEST_STOP_AFTER_RENAME");
  if (done == 0 && watched != nullptr && *watched != '\0' && std::string_view(to).ends_with(watched)) raise(SIGSTOP);
  return done;
}
