// tavro-cli: the command-line front end. "probe" speaks to a device
// directly; every other subcommand talks to the running program through its
// control socket. The commands, their help and their reference come from
// one table (command_table.hpp).

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/control.hpp"
#include "cli/exit_codes.hpp"
#include "cli/reference.hpp"
#include "core/base/path_text.hpp"
#include "desktop/app/app_version.hpp"
#include "desktop/control/instance_paths.hpp"
#include "desktop/os/program_arguments.hpp"

namespace {

using tavro::cli::exit_usage;

int refuse(const std::string& why) {
  fmt::print(stderr, "tavro-cli: {}\nRun \"tavro-cli --help\" for the commands.\n", why);
  return exit_usage;
}

std::filesystem::path data_dir_argument(const std::string& text) {
  return std::filesystem::absolute(tavro::path_from_utf8(text)).lexically_normal();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro::cli;
  std::vector<std::string> args = tavro::os::program_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  Target target;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--data-dir") {
      if (i + 1 == args.size()) return refuse("--data-dir needs a folder");
      target.data_dir = data_dir_argument(args[i + 1]);
      target.data_dir_given = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (args[i].starts_with("--data-dir=")) {
      target.data_dir = data_dir_argument(args[i].substr(11));
      target.data_dir_given = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (args.empty()) {
    fmt::print(stderr, "{}", overview_help());
    return exit_usage;
  }
  const std::string first = args.front();
  args.erase(args.begin());
  if (is_help_flag(first) || first == "help") {
    if (args.empty()) {
      fmt::print("{}", overview_help());
      return exit_done;
    }
    const CommandDoc* command = find_command(args.front());
    if (command == nullptr) return refuse("no command " + args.front());
    fmt::print("{}", command_help(*command));
    return exit_done;
  }
  if (first == "--version") {
    fmt::print("tavro-cli {}\n", tavro::app_version);
    return exit_done;
  }
  if (first.starts_with("-")) return refuse("unknown option " + first);
  const CommandDoc* command = find_command(first);
  if (command == nullptr) return refuse("no command " + first);
  for (const auto& arg : args) {
    if (is_help_flag(arg)) {
      fmt::print("{}", command_help(*command));
      return exit_done;
    }
  }
  if (command->needs_program && !target.data_dir_given) {
    auto data_dir = tavro::resolve_data_directory();
    if (!data_dir) return report(data_dir.error().text());
    target.data_dir = *data_dir;
    target.data_dir_given = tavro::data_directory_overridden();
  }
  return command->run(target, args);
}
