#pragma once

// The subcommands of tavro-cli. Each takes its arguments (after the
// subcommand's name, "--data-dir" already taken out) and returns the exit
// code: 0 success, 1 failure (the error on stderr), 2 usage.

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::cli {

using Args = std::vector<std::string>;

int run_probe_command(const Args& args);

// The program to talk to: the one keeping its files in `data_dir`.
struct Target {
  std::filesystem::path data_dir;
  bool data_dir_given = false;  // by --data-dir or TAVRO_DATA_DIR
};

int run_code(const Target& target, const Args& args);
int run_pair(const Target& target, const Args& args);
int run_nearby(const Target& target, const Args& args);
int run_peers(const Target& target, const Args& args);
int run_unpair(const Target& target, const Args& args);
int run_send(const Target& target, const Args& args);
int run_send_text(const Target& target, const Args& args);
int run_inbox(const Target& target, const Args& args);
int run_outbox(const Target& target, const Args& args);
int run_events(const Target& target, const Args& args);
int run_call(const Target& target, const Args& args);
int run_quit(const Target& target, const Args& args);

}  // namespace tavro::cli
