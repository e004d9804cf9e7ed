// tavro.exe: the application, so far without its window (the WebView2 shell
// is not built yet), so it always runs as "--headless" does; tavro-cli.exe
// drives it through its control pipe.

#include <string>
#include <vector>

#include "desktop/app/headless.hpp"
#include "desktop/app/program_info.hpp"
#include "desktop/os/program_arguments.hpp"

int main(int argc, char** argv) {
  auto args = tavro::os::program_arguments(argc, argv);
  if (auto answered = tavro::answer_help_or_version(args)) return *answered;
  return tavro::run_headless(std::move(args));
}
