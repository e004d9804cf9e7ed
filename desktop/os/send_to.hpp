#pragma once

// The entry through which the file manager hands files to the program
// (Linux: a .desktop entry that accepts files; Windows: the "Send to" link).

#include <filesystem>

#include "core/base/error.hpp"

namespace tavro::os {

// Creates or replaces the entry for `program`. Fails with the file system's
// error.
Result<void> add_send_to_entry(const std::filesystem::path& program);

}  // namespace tavro::os
