#pragma once

// Folders only this user can enter, for files that must not be read or
// replaced by another user of the machine while they wait to be sent.

#include <filesystem>
#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

// Creates `folder` when missing, then checks that it is a folder of this
// user's (not a link) and takes away others' access. Fails with "cannot use
// <folder>: not a folder of this user's" or the system's error.
Result<void> use_private_folder(const std::filesystem::path& folder);

// A new folder "<parent>/<prefix>XXXXXX" (X: random letters) that only this
// user can enter. Fails with "cannot create a folder in <parent>: <reason>".
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace tavro::os
