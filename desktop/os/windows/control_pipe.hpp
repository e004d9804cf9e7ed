#pragma once

// What the two ends of the control channel's named pipe agree on.

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

// Each direction's buffer in the pipe, and the most a client writes at once.
inline constexpr DWORD control_pipe_buffer_size = 64 * 1024;

// The pipe for `path`: named after the user and the path, so every user and
// every data folder has its own. Pipe names live in one namespace for the
// whole machine; the user's SID in the name keeps users from meeting by
// accident, the security descriptor and the client's check on the server's
// user keep them apart on purpose. Fails when this user's identity cannot be
// read.
Result<std::wstring> control_pipe_name(const std::filesystem::path& path);

}  // namespace tavro::os
