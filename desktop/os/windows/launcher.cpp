#include "desktop/os/launcher.hpp"

#include <windows.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

Result<void> open_with_shell(const std::string& target) {
  // Explorer reads "/" and "-" at the start as switches, and a quote would
  // end the one quoted argument it is given; no path or web address needs
  // either there.
  if (target.starts_with('-') || target.starts_with('/'))
    return fail("cannot open \"" + target + "\": it would be read as an option");
  if (target.find('"') != std::string::npos) return fail("cannot open \"" + target + "\": it holds a quote");
  // From the Windows folder by its full path, never found through the
  // working folder or PATH.
  std::wstring windows(MAX_PATH, L'\0');
  UINT length = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  if (length == 0 || length >= windows.size())
    return std::unexpected(win32_error("could not find explorer", GetLastError()));
  windows.resize(length);
  std::wstring program = windows + L"\\explorer.exe";
  std::wstring argument = wide_from_utf8(target);
  // Backslashes before the closing quote would escape it ("C:\").
  std::size_t trailing = 0;
  while (trailing < argument.size() && argument[argument.size() - 1 - trailing] == L'\\') ++trailing;
  argument.append(trailing, L'\\');
  std::wstring command_line = L"\"" + program + L"\" \"" + argument + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return std::unexpected(win32_error("could not start explorer", GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace tavro::os
