#pragma once

// The one table of tavro-cli's commands: what runs each, and everything the
// help text, docs/cli.md and the man page say about it, so the three cannot
// drift apart (cli/reference.hpp renders them).

#include <span>
#include <string_view>

#include "cli/commands.hpp"

namespace tavro::cli {

// A flag, a JSON key, an exit code or an error text, with what it means.
struct Term {
  std::string_view name;
  std::string_view meaning;
};

struct CommandDoc {
  std::string_view name;
  std::string_view synopsis;  // what follows "tavro-cli NAME"
  std::string_view summary;   // one line, for the list of commands
  std::span<const Term> options;
  std::string_view details;         // paragraphs, separated by blank lines
  std::string_view json_intro;      // what --json prints, when it has it
  std::span<const Term> json_keys;  // the keys of its objects
  int (*run)(const Target& target, const Args& args);
  bool needs_program = true;  // false: runs without the program (probe)
};

std::span<const CommandDoc> command_table();
// The command called `name`, or null.
const CommandDoc* find_command(std::string_view name);

// The options before the command, the exit codes and the error texts that
// scripts may rely on, the environment.
std::span<const Term> global_options();
std::span<const Term> exit_codes();
std::span<const Term> error_texts();
std::span<const Term> environment();
// How PEER names a device.
std::string_view peer_rules();

}  // namespace tavro::cli
