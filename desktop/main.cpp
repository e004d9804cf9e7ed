// tavro: the application. With a display it runs with its window; with
// "--headless", or when no display can be opened, it runs without one.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/app/app_version.hpp"

#include "desktop/app/headless.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/shell/windowed.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto given = [&](const char* option) { return std::find(args.begin() + 1, args.end(), option) != args.end(); };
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
    fmt::print("tavro {}\n", tavro::app_version);
    return 0;
  }
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  if (!headless && tavro::os::open_display(argc, argv)) return tavro::run_windowed(std::move(args));
  return tavro::run_headless(std::move(args));
}
