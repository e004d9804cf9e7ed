// The global shortcut Ctrl+Alt+F, delivered to the window as WM_HOTKEY.
// Windows reports presses only, which is all the window behaviour uses.

#include <windows.h>

#include "desktop/os/windows/win32_shell_parts.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

Result<void> register_shortcut(HWND window) {
  if (!RegisterHotKey(window, shortcut_id, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'F'))
    return std::unexpected(win32_error("cannot register Ctrl+Alt+F", GetLastError()));
  return {};
}

}  // namespace tavro::os
