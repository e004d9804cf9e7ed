// The notification-area icon: tooltip "Tavro", its clicks sent to the window
// as tray_message (NOTIFYICON_VERSION_4).

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "desktop/os/windows/win32_shell_parts.hpp"

namespace tavro::os {
namespace {

// The window and the id together name the icon, so adding, deleting and locating it must all use
// the same pair.
NOTIFYICONDATAW icon_data(const WindowShell& shell) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = shell.window;
  data.uID = tray_icon_id;
  return data;
}

}  // namespace

bool add_tray_icon(WindowShell& shell) {
  if (shell.tray_added) return true;
  NOTIFYICONDATAW data = icon_data(shell);
  // Version 4, set below, suppresses the standard tooltip unless NIF_SHOWTIP asks for it.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = tray_message;
  data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(tray_icon_resource));
  if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  constexpr wchar_t tip[] = L"Tavro";
  // std::end lies past the terminating null, so 6 characters are copied for the 5 letters.
  std::copy(std::begin(tip), std::end(tip), data.szTip);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // The version can be set only once the icon exists, and again for each new icon. It puts the
  // event in the low word of lparam, where on_message reads it.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  // Set only after a successful add, so a failed one can be tried again.
  shell.tray_added = true;
  return true;
}

void remove_tray_icon(WindowShell& shell) {
  if (!shell.tray_added) return;
  NOTIFYICONDATAW data = icon_data(shell);
  Shell_NotifyIconW(NIM_DELETE, &data);
  shell.tray_added = false;
}

Rect tray_icon_rect(const WindowShell& shell) {
  NOTIFYICONIDENTIFIER id{};
  id.cbSize = sizeof id;
  id.hWnd = shell.window;
  id.uID = tray_icon_id;
  RECT r{};
  // A RECT holds edges: left 100 and right 124 become x 100 and width 24.
  if (SUCCEEDED(Shell_NotifyIconGetRect(&id, &r)))
    return Rect{double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top)};
  POINT cursor{};
  GetCursorPos(&cursor);
  return Rect{double(cursor.x), double(cursor.y), 0, 0};
}

// The icon here has no menu (a click shows the window, which offers every
// action), so nothing shows the texts; they are only kept.
void set_tray_menu_texts(WindowShell& shell, TrayMenuTexts texts) { shell.host.tray_texts = std::move(texts); }

}  // namespace tavro::os
