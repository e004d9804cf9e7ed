#pragma once

// The process's standard input as bytes, for a client that reads what it
// sends from a pipe or a file (tavro-cli send-text).

#include <cstddef>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

// Whether standard input is a terminal (a console on Windows), where
// reading it would wait for typing.
bool standard_input_is_terminal();

// Everything on standard input up to its end, exactly as it is (no line-end
// translation); none when it holds more than `limit` bytes. Fails with the
// system's reason.
Result<std::optional<std::string>> read_standard_input(std::size_t limit);

}  // namespace tavro::os
