#pragma once

// Running a piece of a test as another user: a forked child that drops to
// "nobody" before it does anything. Needs root; tests skip without it.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tavro::test {

inline constexpr uid_t other_user_id = 65534;

inline bool can_become_another_user() { return ::geteuid() == 0; }

// Forks a child that becomes `other_user_id` and runs `body`, whose return
// value is its exit status (127 when dropping to the other user failed).
// The child uses plain system calls only: it is forked from a process with
// threads.
inline pid_t fork_as_other_user(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setgid(other_user_id) != 0 || ::setuid(other_user_id) != 0) ::_exit(127);
  ::_exit(body());
}

// The child's exit status, or -1 when it did not exit by itself.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tavro::test
