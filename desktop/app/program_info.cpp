/*
 * Answers the two options that only print something: it looks through the arguments after the
 * program's name, prints the matching text and returns 0 as the exit code, or returns none when
 * neither option is there.
 */
#include "desktop/app/program_info.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/app_version.hpp"

namespace tavro {

std::optional<int> answer_help_or_version(const std::vector<std::string>& args) {
  // Starts at the second element, so it may be called only after the empty check below.
  auto given = [&](const char* option) { return std::find(args.begin() + 1, args.end(), option) != args.end(); };
  if (args.empty()) return std::nullopt;
  // Tested first, so the usage text wins when both options are given, in whatever order.
  if (given("--help")) {
    fmt::print(
        "Usage: tavro [--show] [--headless] [FILE...]\n"
        "Moves text, links, clipboard contents, files and folders between your own devices.\n\n"
        "  FILE...      files to send; a second start hands them to the running program\n"
        "  --show       open the window at start (unless TAVRO_HEADLESS is set)\n"
        "  --headless   run without a window; tavro-cli drives it\n"
        "  --help       show this text\n"
        "  --version    show the version\n\n"
        "Pair another device with: tavro-cli code\n");
    return 0;
  }
  if (given("--version")) {
    fmt::print("tavro {}\n", app_version);
    return 0;
  }
  return std::nullopt;
}

}  // namespace tavro
