/*
 * Returns the program's arguments as UTF-8, taken from the wide command line rather than argv.
 */
#include "desktop/os/program_arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  // The wide strings share one block, so a single LocalFree after copying is enough.
  LocalFree(wide);
  return args;
}

}  // namespace tavro::os
