#include "desktop/os/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tavro::os {

Result<void> open_with_shell(const std::string& target) {
  if (target.starts_with('-')) return fail("cannot open \"" + target + "\": it would be read as an option");
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return std::unexpected(os_error("could not start xdg-open", rc));
  // Not waited for by the caller; reaped in the background so it leaves no zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace tavro::os
