#pragma once

// What the pieces of the Windows window shell share. WebView2's own types
// stay inside webview2_host.cpp.

#include <windows.h>

#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "desktop/os/window_shell.hpp"

namespace tavro::os {

// The program's icons (tavro.rc); a program without them (a test) shows the
// system's.
inline constexpr int app_icon_resource = 1;
inline constexpr int tray_icon_resource = 2;

// Messages and timers of the window "main".
inline constexpr UINT tray_message = WM_APP + 1;
inline constexpr UINT tray_icon_id = 1;
inline constexpr int shortcut_id = 1;
inline constexpr UINT_PTR focus_timer = 1;
inline constexpr UINT_PTR page_free_timer = 2;

// The page in its view: none before WebView2 has answered, when there is no
// WebView2 runtime, and while the window stays hidden long enough for the
// page to be let go.
struct PageView;

struct WindowShell {
  PageHost host;
  HWND window = nullptr;
  UINT taskbar_created = 0;  // the message Explorer sends when it (re)starts
  bool tray_added = false;
  bool shortcut_registered = false;
  bool focused_since_shown = false;
  int hide_checks_left = 0;
  bool dialog_open = false;  // the page's file dialog is up
  std::shared_ptr<PageView> view;

  WindowShell() = default;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;
  ~WindowShell();
};

// The window's handle, for whoever must talk to it in Win32's own terms.
HWND window_handle(const WindowShell& shell);

// Creates the view and loads the page (asynchronously: WebView2 answers on
// the UI thread later). Without a WebView2 runtime it logs why and the
// window stays empty.
void load_page(WindowShell& shell);
// Lets the page and its browser processes go.
void free_page(WindowShell& shell);
// Fits the view to the window's client area and shows or hides it with the
// window; moves the keyboard focus into it.
void fit_page(WindowShell& shell);
void show_page(WindowShell& shell, bool visible);
void focus_page(WindowShell& shell);
// Sends one message to the page, if there is one.
void post_to_page(WindowShell& shell, const std::string& message);

// The notification-area icon with the tooltip "Tavro"; false when there is
// no notification area yet (Explorer's "TaskbarCreated" brings it back).
bool add_tray_icon(WindowShell& shell);
void remove_tray_icon(WindowShell& shell);
// The icon's place on screen (physical pixels); an empty rectangle at the
// cursor when the system does not say.
Rect tray_icon_rect(const WindowShell& shell);

// Ctrl+Alt+F for `window`. Fails with the system's reason, for one when
// another program holds the shortcut.
Result<void> register_shortcut(HWND window);

// The page's file dialog, owned by the window: several files, no folders;
// the chosen paths, or null when cancelled. Shown from the message loop, not
// from inside WebView2's event.
void choose_files(WindowShell& shell, bool folders, ReplyFn reply);

}  // namespace tavro::os
