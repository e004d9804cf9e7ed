// tavro.exe: the application. It runs with its window unless given
// "--headless" or when no window can be made; tavro-cli.exe drives it
// through its control pipe either way.

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/app/headless.hpp"
#include "desktop/app/program_info.hpp"
#include "desktop/os/program_arguments.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/shell/windowed.hpp"

int main(int argc, char** argv) {
  auto args = tavro::os::program_arguments(argc, argv);
  if (auto answered = tavro::answer_help_or_version(args)) return *answered;
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  if (!headless && tavro::os::open_display(argc, argv)) return tavro::run_windowed(std::move(args));
  return tavro::run_headless(std::move(args));
}
