// tavro: the application. With a display it runs with its window; with
// "--headless", or when no display can be opened, it runs without one.

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/app/headless.hpp"
#include "desktop/app/program_info.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/shell/windowed.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto answered = tavro::answer_help_or_version(args)) return *answered;
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  if (!headless && tavro::os::open_display(argc, argv)) return tavro::run_windowed(std::move(args));
  return tavro::run_headless(std::move(args));
}
