#pragma once

// Where pictures copied on this computer are written before they are sent:
// a folder only this user can enter, never a shared one another user could
// read or plant links in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "core/base/error.hpp"

namespace tavro {

// "<runtime>/tavro-clipboard" when the system has a user-private runtime
// folder (created 0700; refused when it is not a folder of this user's with
// no access for others), else a new 0700 folder "<temp>/tavro-clipboard-XXXXXX".
Result<std::filesystem::path> make_outgoing_picture_folder(const std::optional<std::filesystem::path>& runtime,
                                                           const std::filesystem::path& temp);

// This process's folder, made on first use from the environment.
Result<std::filesystem::path> outgoing_picture_folder();

// Writes `png` to a new file (0600) in `folder`: "Clipboard <seconds>.png",
// or "Clipboard <seconds> (2).png" and so on when that name is taken, so a
// picture being sent is never rewritten. Never follows a link.
Result<std::filesystem::path> write_outgoing_picture(const std::filesystem::path& folder, std::uint64_t unix_seconds,
                                                     std::span<const std::uint8_t> png);

}  // namespace tavro
