#include "desktop/os/standard_input.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace tavro::os {

bool standard_input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::optional<std::string>> read_standard_input(std::size_t limit) {
  std::string text;
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("could not read standard input", errno));
    if (n == 0) return std::optional<std::string>(std::move(text));
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::optional<std::string>();
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace tavro::os
