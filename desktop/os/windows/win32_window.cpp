// The window "main": a frameless, always-on-top pop-over of 384 by 640
// logical pixels holding the page, hidden until the shell shows it, with no
// taskbar button.

#include <windows.h>

#include <spdlog/spdlog.h>

#include "desktop/os/windows/page_messages.hpp"
#include "desktop/os/windows/shell_events.hpp"
#include "desktop/os/windows/win32_shell_parts.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// Measured at 96 DPI; `scaled` turns both sizes into physical pixels.
constexpr int window_width = 384;
constexpr int window_height = 640;
constexpr const wchar_t* window_class = L"TavroMain";
// A focus loss is looked at again this often, this many times, before the
// window goes (see judge_focus_loss).
constexpr UINT focus_check_interval_ms = 150;
constexpr int focus_checks = 3;

// Null while CreateWindowExW is still running and again once the destructor has cleared the
// pointer.
WindowShell* shell_of(HWND window) {
  return reinterpret_cast<WindowShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Compares processes, not handles, so the file dialog and other windows of the program count as
// ours. No foreground window at all, as can happen while activation changes hands, counts as not
// ours.
bool is_ours(HWND window) {
  if (window == nullptr) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId();
}

// Runs on each tick of focus_timer, which WM_ACTIVATE starts when the window loses activation. It
// gathers the facts, and judge_focus_loss decides.
void check_focus(WindowShell& shell) {
  FocusFacts facts;
  facts.visible = IsWindowVisible(shell.window) != FALSE;
  facts.focused_since_shown = shell.focused_since_shown;
  facts.focus_is_ours = is_ours(GetForegroundWindow());
  facts.dialog_open = shell.dialog_open;
  // The high bit tells whether the button is down at this moment; the low bit, about earlier
  // presses, is masked out.
  facts.button_held = (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0 || (GetAsyncKeyState(VK_RBUTTON) & 0x8000) != 0;
  switch (judge_focus_loss(facts, shell.hide_checks_left)) {
    case FocusVerdict::keep:
      KillTimer(shell.window, focus_timer);
      return;
    case FocusVerdict::look_again:
      // The timer keeps running, so the next tick judges again 150 ms later with one check fewer:
      // 3, then 2, then 1.
      --shell.hide_checks_left;
      return;
    case FocusVerdict::hide:
      KillTimer(shell.window, focus_timer);
      spdlog::debug("the focus stayed elsewhere; hiding the window");
      // Hiding sends WM_SHOWWINDOW, so on_shown(false) runs from here and starts the wait for
      // freeing the page.
      ShowWindow(shell.window, SW_HIDE);
      return;
  }
}

// Follows a change of visibility however it came about, since ShowWindow reports it through
// WM_SHOWWINDOW. create_window_shell also calls it directly.
void on_shown(WindowShell& shell, bool shown) {
  if (shown) {
    // Being shown does not mean having the focus (ops.show does not activate), so this waits for
    // WM_ACTIVATE to set it again.
    shell.focused_since_shown = false;
    KillTimer(shell.window, page_free_timer);
    // The page may have been let go during a long spell hidden.
    if (!shell.view) load_page(shell);
    show_page(shell, true);
    return;
  }
  show_page(shell, false);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shell.host.page_kept_hidden).count();
  // Setting a timer that already runs restarts its wait. A page_kept_hidden of zero or less
  // becomes USER_TIMER_MINIMUM, 10 ms, instead of wrapping to a huge unsigned wait.
  SetTimer(shell.window, page_free_timer, static_cast<UINT>(std::max<long long>(ms, USER_TIMER_MINIMUM)), nullptr);
}

void on_timer(WindowShell& shell, UINT_PTR timer) {
  if (timer == focus_timer) return check_focus(shell);
  if (timer == page_free_timer) {
    // Win32 timers repeat until killed, and this one should fire once for each spell hidden.
    KillTimer(shell.window, page_free_timer);
    // KillTimer does not remove a WM_TIMER already queued, so one may arrive just after the window
    // was shown again; the page must stay then.
    if (!IsWindowVisible(shell.window) && shell.view) {
      spdlog::info("the window stayed hidden; letting the page go");
      free_page(shell);
    }
  }
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  WindowShell* shell = shell_of(window);
  // CreateWindowExW sends messages before create_window has stored the shell, and they need the
  // default handling for the creation to succeed.
  if (shell == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  if (message == tray_message) {
    // The low word is the mouse or keyboard event under version 4 of the icon protocol. Events
    // that tray_click_from gives no click for are dropped.
    if (auto click = tray_click_from(LOWORD(lparam), tray_icon_rect(*shell))) shell->host.on_tray_click(*click);
    return 0;
  }
  // The number is known only at run time, so it cannot be a case label. Until it is registered it
  // is 0, which is also WM_NULL, hence the second test.
  if (message == shell->taskbar_created && shell->taskbar_created != 0) {
    // Explorer (re)started: the notification area is new and empty.
    shell->tray_added = false;
    // Does nothing while tray_added is set, so the flag had to be cleared first.
    add_tray_icon(*shell);
    return 0;
  }
  switch (message) {
    case WM_HOTKEY:
      if (wparam == shortcut_id) shell->host.on_shortcut(true);
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        spdlog::debug("the window lost focus");
        // A new loss of focus starts with the full number of checks, even if an earlier countdown
        // was under way.
        shell->hide_checks_left = focus_checks;
        SetTimer(window, focus_timer, focus_check_interval_ms, nullptr);
      } else {
        shell->focused_since_shown = true;
        KillTimer(window, focus_timer);
        focus_page(*shell);
      }
      // The default handling would put the keyboard focus on the window itself, taking it from the
      // page.
      return 0;
    case WM_TIMER:
      on_timer(*shell, wparam);
      return 0;
    case WM_SHOWWINDOW:
      // Only a show or hide asked for, not a parent's minimising.
      if (lparam == 0) on_shown(*shell, wparam != FALSE);
      return 0;
    case WM_SIZE:
      fit_page(*shell);
      return 0;
    case WM_DPICHANGED: {
      // Windows proposes a rectangle for the new DPI. Taking it keeps the logical size: 384 by 640
      // pixels at 96 DPI become 576 by 960 at 144.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // Closing hides: the program lives in the notification area.
      ShowWindow(window, SW_HIDE);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// MulDiv multiplies in 64 bits and rounds to the nearest: 640 at 120 DPI gives 800.
int scaled(int logical, HWND window) { return MulDiv(logical, static_cast<int>(GetDpiForWindow(window)), 96); }

// Creates the window at its unscaled size and resizes it afterwards, because GetDpiForWindow needs
// an existing window. Returns null on failure with the reason left in GetLastError for the caller.
HWND create_window(WindowShell& shell) {
  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.style = CS_DROPSHADOW;
  description.lpfnWndProc = on_message;
  description.hInstance = GetModuleHandleW(nullptr);
  description.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  description.hIcon = LoadIconW(description.hInstance, MAKEINTRESOURCEW(app_icon_resource));
  description.lpszClassName = window_class;
  RegisterClassExW(&description);  // fails harmlessly when a second shell registers it again
  // Clears what a repeated registration left behind, so that a stale code is not taken for the
  // reason the creation failed.
  SetLastError(ERROR_SUCCESS);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, window_class, L"Tavro",
                                WS_POPUP | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, window_width,
                                window_height, nullptr, nullptr, description.hInstance, nullptr);
  if (window == nullptr) return nullptr;
  // From here on messages reach the shell, by its address: it must not move, which its deleted
  // copy operations ensure.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shell));
  SetWindowPos(window, nullptr, 0, 0, scaled(window_width, window), scaled(window_height, window),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return window;
}

// The whole monitor, taskbar included, in coordinates of the virtual desktop: a second one to the
// right may have x 1920, and one to the left a negative x.
Rect monitor_of(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
  const RECT& r = info.rcMonitor;
  return Rect{double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top)};
}

}  // namespace

// The shortcut, the icon and the page go while the window they belong to still exists.
WindowShell::~WindowShell() {
  if (window == nullptr) return;
  if (shortcut_registered) UnregisterHotKey(window, shortcut_id);
  remove_tray_icon(*this);
  free_page(*this);
  // DestroyWindow sends further messages. With the pointer cleared they get the default handling;
  // otherwise on_message would work on a shell half torn down.
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  DestroyWindow(window);
}

HWND window_handle(const WindowShell& shell) { return shell.window; }

// Hands back a shell even when the window cannot be created; its null handle then makes the
// operations of window_ops fail.
std::shared_ptr<WindowShell> create_window_shell(PageHost host) {
  auto shell = std::make_shared<WindowShell>();
  shell->host = std::move(host);
  shell->window = create_window(*shell);
  if (shell->window == nullptr) {
    spdlog::error("{}", win32_error("cannot create the window", GetLastError()).text());
    return shell;
  }
  // The page loads now, hidden, and reports what it keeps (the open-links
  // choice) to the program; a spell hidden lets it go again.
  load_page(*shell);
  // The window starts hidden and no WM_SHOWWINDOW says so, so the wait for freeing the page is
  // started by hand.
  on_shown(*shell, false);
  // Another program may hold the shortcut; the window still works through its icon. The flag keeps
  // the destructor from unregistering what was never registered.
  if (auto registered = register_shortcut(shell->window)) {
    shell->shortcut_registered = true;
  } else {
    spdlog::warn("the shortcut Ctrl+Alt+F is not available: {}", registered.error().text());
  }
  // Every program that registers this name in the session gets the same number, which is how
  // Explorer's broadcast is recognised.
  shell->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer's message reaches a window of a program running with more
  // rights only when let through.
  ChangeWindowMessageFilterEx(shell->window, shell->taskbar_created, MSGFLT_ALLOW, nullptr);
  if (!add_tray_icon(*shell)) spdlog::info("no notification area yet; the icon comes when one does");
  return shell;
}

// The operations hold the shell weakly, so keeping them does not keep the window alive; they
// report an error once it has gone.
WindowOps window_ops(const std::shared_ptr<WindowShell>& shell) {
  std::weak_ptr<WindowShell> weak = shell;
  auto with = [weak](auto fn) {
    // The decltype names the result type of `fn` without calling it, so the same failure fits a
    // Result<void> as well as a Result<Rect>. The locked pointer keeps the shell alive until `fn`
    // returns.
    return [weak, fn]() -> decltype(fn(HWND{})) {
      auto s = weak.lock();
      if (!s || s->window == nullptr) return fail("the window is gone");
      return fn(s->window);
    };
  };
  WindowOps ops;
  ops.exists = [weak] {
    auto s = weak.lock();
    return s && s->window != nullptr;
  };
  ops.show = with([](HWND w) -> Result<void> {
    // Shows without activating; taking the focus is left to set_focus.
    ShowWindow(w, SW_SHOWNA);
    return {};
  });
  ops.hide = with([](HWND w) -> Result<void> {
    ShowWindow(w, SW_HIDE);
    return {};
  });
  ops.center = with([](HWND w) -> Result<void> {
    Rect monitor = monitor_of(w);
    RECT r{};
    GetWindowRect(w, &r);
    // Half the space left over, from the monitor's own corner: 1920 wide at x 0 with a window of
    // 384 gives 768.
    int x = static_cast<int>(monitor.x + (monitor.width - (r.right - r.left)) / 2);
    int y = static_cast<int>(monitor.y + (monitor.height - (r.bottom - r.top)) / 2);
    SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
  });
  ops.set_focus = with([](HWND w) -> Result<void> {
    // The shortcut and the tray click give this program the right to take
    // the foreground.
    if (!SetForegroundWindow(w)) return fail("the system kept the focus elsewhere");
    return {};
  });
  // Repeats the check by hand because `with` makes functions without parameters.
  ops.set_position = [weak](Point p) -> Result<void> {
    auto s = weak.lock();
    if (!s || s->window == nullptr) return fail("the window is gone");
    SetWindowPos(s->window, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
  };
  ops.outer_size = with([](HWND w) -> Result<std::pair<double, double>> {
    RECT r{};
    if (!GetWindowRect(w, &r)) return std::unexpected(win32_error("no window size", GetLastError()));
    return std::pair<double, double>(r.right - r.left, r.bottom - r.top);
  });
  ops.current_monitor = with([](HWND w) -> Result<Rect> { return monitor_of(w); });
  ops.is_visible = with([](HWND w) -> Result<bool> { return IsWindowVisible(w) != FALSE; });
  ops.is_focused = with([](HWND w) -> Result<bool> {
    return IsWindowVisible(w) && GetForegroundWindow() == w;
  });
  return ops;
}

void emit_to_page(WindowShell& shell, const nlohmann::ordered_json& payload) {
  // Without a page there is nobody to tell: the page asks for the whole state
  // when it loads again.
  post_to_page(shell, event_message("tavro", payload));
}

}  // namespace tavro::os
