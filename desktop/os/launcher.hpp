#pragma once

// Opens a file, folder or web address with the system's default handler.

#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

// Starts the launcher (Linux: xdg-open; Windows: explorer) with `target` as
// its only argument and does not wait for it. Fails when the launcher cannot
// be started, or for a target starting with "-", which the launcher would
// read as an option.
Result<void> open_with_shell(const std::string& target);

}  // namespace tavro::os
