#pragma once

// The notifications' own message window and the message the shell sends it
// about their icon's balloon (its lparam's low word says what happened:
// NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT, NIN_BALLOONHIDE).

#include <windows.h>

namespace tavro::os {

inline constexpr const wchar_t* notification_window_class = L"TavroNotifications";
inline constexpr UINT notification_icon_message = WM_APP + 10;

}  // namespace tavro::os
