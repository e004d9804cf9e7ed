// tavro: the application. With a display it runs with its window; with
// "--headless", or when no display can be opened, it runs without one.

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/headless.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/windowed.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  if (!headless && tavro::os::open_display(argc, argv)) return tavro::run_windowed(std::move(args));
  return tavro::run_headless(std::move(args));
}
