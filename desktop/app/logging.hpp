#pragma once

// The program's log output.

#include "core/base/error.hpp"

namespace tavro {

// Lines to standard output, coloured unless NO_COLOR is set to something.
// Levels from TAVRO_LOG (spdlog's syntax: "debug", "info,endpoint=off", ...);
// without it, or when it does not parse, warnings and errors, with the
// networking library's own logger off.
Result<void> install_logging();

}  // namespace tavro
