#include "desktop/app/program_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "desktop/app/app_version.hpp"
#include "desktop/app/open_item.hpp"

namespace tavro {

namespace {

constexpr const char* usage_line = "Usage: tavro [--show] [--headless] [FILE...]\n";
constexpr std::array<std::string_view, 5> known_options = {"--show", "--headless", "--help", "-h", "--version"};

}  // namespace

std::optional<int> answer_help_or_version(const std::vector<std::string>& args) {
  auto given = [&](const char* option) { return std::find(args.begin() + 1, args.end(), option) != args.end(); };
  if (args.empty()) return std::nullopt;
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg) {
    // What a packaged notification's click starts the program with; not
    // for people, so not in the help. A malformed one asks for nothing.
    if (arg->starts_with(open_item_flag)) continue;
    if (arg->starts_with("-") && std::find(known_options.begin(), known_options.end(), *arg) == known_options.end()) {
      fmt::print(stderr, "tavro: unknown option {}\n{}Run \"tavro --help\" for more.\n", *arg, usage_line);
      return 2;
    }
  }
  if (given("--help") || given("-h")) {
    fmt::print(
        "{}"
        "Moves text, links, clipboard contents, files and folders between your own devices.\n\n"
        "  FILE...      files to send; a second start hands them to the running program\n"
        "  --show       open the window at start (unless TAVRO_HEADLESS is set)\n"
        "  --headless   run without a window; tavro-cli drives it\n"
        "  -h, --help   show this text\n"
        "  --version    show the version\n\n"
        "Pair another device with: tavro-cli code\n",
        usage_line);
    return 0;
  }
  if (given("--version")) {
    fmt::print("tavro {}\n", app_version);
    return 0;
  }
  return std::nullopt;
}

}  // namespace tavro
