#include "desktop/os/standard_input.hpp"

#include <windows.h>

#include <array>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

bool standard_input_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Result<std::optional<std::string>> read_standard_input(std::size_t limit) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return std::optional<std::string>(std::string());
  std::string text;
  std::array<char, 65536> chunk;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
      DWORD error = GetLastError();
      // The writing end of a pipe closed: the end of the input.
      if (error == ERROR_BROKEN_PIPE) return std::optional<std::string>(std::move(text));
      return std::unexpected(win32_error("could not read standard input", error));
    }
    if (n == 0) return std::optional<std::string>(std::move(text));
    if (text.size() + n > limit) return std::optional<std::string>();
    text.append(chunk.data(), n);
  }
}

}  // namespace tavro::os
