#pragma once

// A child process with its output in files, for end-to-end tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/node_fixture.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace tavro::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Killed when it goes.
struct Process {
  pid_t pid = -1;
  std::filesystem::path out, err;
  // Set once, when finished() has reaped the child. From then on the pid may belong to another
  // process, so it is neither waited for nor killed again.
  std::optional<int> exit_code;

  std::string command;

  // Standard input comes from `input`.
  Process(std::vector<std::string> argv, const std::vector<std::string>& env, std::filesystem::path out_file,
          std::filesystem::path err_file, std::vector<std::string> prefix = {},
          const std::filesystem::path& input = "/dev/null")
      : out(std::move(out_file)), err(std::move(err_file)) {
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a.substr(0, 80);
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    auto env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid > 0 && !exit_code) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Process(const Process&) = delete;

  bool finished() {
    if (exit_code) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    // A death by signal is reported as shells do: SIGKILL, 9, gives 137.
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit code, or -1 when it did not end within `limit`.
  int wait(std::chrono::milliseconds limit = 60s) { return wait_for([&] { return finished(); }, limit) ? *exit_code : -1; }
  std::string stdout_text() const { return read_text(out); }
  std::string stderr_text() const { return read_text(err); }
};

// The pairing code `tavro-cli code` prints, once it has printed it; empty
// when it never does.
inline std::string printed_pairing_code(const Process& code) {
  static const std::regex code_line("TAVRO1:[A-Za-z2-7]+");
  std::smatch match;
  // Declared outside the lambda because `match` points into it and is read after the wait.
  std::string out;
  wait_for([&] {
    out = code.stdout_text();
    return std::regex_search(out, match, code_line);
  });
  return match.empty() ? std::string() : match.str();
}

}  // namespace tavro::test
