// tavro.exe: the application. It runs with its window unless given
// "--headless" or when no window can be made; tavro-cli.exe drives it
// through its control pipe either way.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/app/headless.hpp"
#include "desktop/app/program_info.hpp"
#include "desktop/os/program_arguments.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/shell/windowed.hpp"

namespace {

// A GUI program gets no console of its own, so none flashes up when the
// tray program starts. Started from a console ("tavro.exe --version",
// "--headless") its output goes back to that console; output its starter
// redirected (a pipe, a file) stays where it was sent.
void write_to_the_parent_console() {
  auto unset = [](DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  };
  const bool out = unset(STD_OUTPUT_HANDLE), err = unset(STD_ERROR_HANDLE);
  if (!(out || err) || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* reopened = nullptr;
  if (out) freopen_s(&reopened, "CONOUT$", "w", stdout);
  if (err) freopen_s(&reopened, "CONOUT$", "w", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  write_to_the_parent_console();
  auto args = tavro::os::program_arguments(argc, argv);
  if (auto answered = tavro::answer_help_or_version(args)) return *answered;
  bool headless = std::find(args.begin(), args.end(), "--headless") != args.end();
  if (!headless && tavro::os::open_display(argc, argv)) return tavro::run_windowed(std::move(args));
  return tavro::run_headless(std::move(args));
}
