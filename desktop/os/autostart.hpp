#pragma once

// The start-with-the-system facility for a program without package identity
// (Linux: an XDG autostart entry; Windows: the user's Run list).

#include <filesystem>

#include "core/base/error.hpp"

namespace tavro::os {

// Writes the entry that starts `program` (no arguments) at logon. Fails with
// the file system's error.
Result<void> enable_autostart(const std::filesystem::path& program);
// Removes the entry; a missing entry succeeds.
Result<void> disable_autostart();
// Whether the entry exists and is not switched off by the user
// ("Hidden=true" on Linux). Fails when the entry cannot be read.
Result<bool> autostart_is_enabled();

}  // namespace tavro::os
