#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tavro::test {

struct CommandOutput {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
};

// Runs `command` through the shell and returns its standard output and
// exit code; for checking our outputs with independent programs.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// `text` quoted for the shell.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace tavro::test
