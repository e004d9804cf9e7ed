#pragma once

// What the Windows seams share: UTF-8 and UTF-16 text, the system's own
// message for an error code, the current user's security identifier, and
// message-only windows.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro::os {

std::wstring wide_from_utf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// "<what>: <the system's message for `code`>".
Error win32_error(std::string what, DWORD code);

// The current user's SID in its text form ("S-1-5-21-..."); none when the
// process token cannot be read.
std::optional<std::wstring> current_user_sid();

// A message-only window of class `class_name` (registered on first use),
// whose messages go to `on_message` on the calling thread. Null on failure,
// GetLastError telling why.
HWND create_message_window(const wchar_t* class_name, WNDPROC on_message);

}  // namespace tavro::os
