// The Windows window, tray icon and shortcut against the system (wine in
// this build's runs), driven through the messages the system would send.
// WebView2 does not run under wine: the page's part is only seen failing to
// find its runtime, and the window works on without it.

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/os/window_shell.hpp"
#include "desktop/os/windows/win32_shell_parts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

// Runs the UI thread's messages until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

struct WindowFixture : ::testing::Test {
  TempDir temp;
  std::vector<TrayClick> clicks;
  std::vector<bool> shortcuts;
  std::shared_ptr<os::WindowShell> shell;

  static void SetUpTestSuite() {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(os::open_display(argc, argv));
  }

  os::PageHost host() {
    os::PageHost h;
    h.app_version = "0.1.0";
    h.web_data_folder = temp.path / "web-view";
    h.invoke = [](std::string, nlohmann::json, os::ReplyFn reply) { reply(nlohmann::ordered_json(nullptr)); };
    h.on_shortcut = [this](bool pressed) { shortcuts.push_back(pressed); };
    h.on_tray_click = [this](const TrayClick& click) { clicks.push_back(click); };
    return h;
  }

  HWND window() const { return os::window_handle(*shell); }

  void SetUp() override {
    shell = os::create_window_shell(host());
    ASSERT_NE(window(), nullptr);
  }
};

TEST_F(WindowFixture, AHiddenFramelessTopmostToolWindowOfTheSetSize) {
  HWND w = window();
  EXPECT_FALSE(IsWindowVisible(w));
  auto style = GetWindowLongPtrW(w, GWL_STYLE);
  auto ex_style = GetWindowLongPtrW(w, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & WS_CAPTION);
  EXPECT_FALSE(style & WS_THICKFRAME);
  EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
  EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);  // no taskbar button
  EXPECT_FALSE(ex_style & WS_EX_APPWINDOW);
  wchar_t title[16]{};
  GetWindowTextW(w, title, 16);
  EXPECT_EQ(std::wstring(title), L"Tavro");
  UINT dpi = GetDpiForWindow(w);
  auto size = os::window_ops(shell).outer_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, MulDiv(384, int(dpi), 96));
  EXPECT_EQ(size->second, MulDiv(640, int(dpi), 96));
}

TEST_F(WindowFixture, TheTrayIconIsThereWithItsTooltipAndItsClicksReachTheShell) {
  ASSERT_TRUE(shell->tray_added);
  // The icon answers to its id: changing it works, a second add does not.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window();
  data.uID = os::tray_icon_id;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Tavro");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));

  SendMessageW(window(), os::tray_message, 0, MAKELPARAM(WM_LBUTTONDOWN, os::tray_icon_id));
  SendMessageW(window(), os::tray_message, 0, MAKELPARAM(WM_MOUSEMOVE, os::tray_icon_id));
  SendMessageW(window(), os::tray_message, 0, MAKELPARAM(WM_LBUTTONUP, os::tray_icon_id));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_TRUE(clicks[0].is_click && clicks[0].left_button && !clicks[0].released);
  EXPECT_TRUE(clicks[1].is_click && clicks[1].left_button && clicks[1].released);

  // Explorer restarting empties the notification area; the icon comes back.
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  Shell_NotifyIconW(NIM_DELETE, &data);
  SendMessageW(window(), taskbar_created, 0, 0);
  EXPECT_TRUE(shell->tray_added);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
}

TEST_F(WindowFixture, ALeftClickOnTheIconOpensTheWindowNextToItAndTheNextHidesIt) {
  auto ops = os::window_ops(shell);
  shell->host.on_tray_click = [ops](const TrayClick& click) { on_tray_click(ops, click); };
  auto click = [&] {
    SendMessageW(window(), os::tray_message, 0, MAKELPARAM(WM_LBUTTONDOWN, os::tray_icon_id));
    SendMessageW(window(), os::tray_message, 0, MAKELPARAM(WM_LBUTTONUP, os::tray_icon_id));
  };
  click();
  EXPECT_TRUE(IsWindowVisible(window()));
  // Placed by the tray placement: wholly on the monitor.
  RECT placed{};
  GetWindowRect(window(), &placed);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window(), MONITOR_DEFAULTTONEAREST), &monitor);
  EXPECT_GE(placed.left, monitor.rcMonitor.left);
  EXPECT_LE(placed.right, monitor.rcMonitor.right);
  click();
  EXPECT_FALSE(IsWindowVisible(window()));
}

TEST_F(WindowFixture, TheShortcutIsHeldAndItsPressesReachTheShell) {
  EXPECT_TRUE(shell->shortcut_registered);
  SendMessageW(window(), WM_HOTKEY, os::shortcut_id, MAKELPARAM(MOD_CONTROL | MOD_ALT, 'F'));
  ASSERT_EQ(shortcuts, std::vector<bool>{true});
  // Ctrl+Alt+F belongs to one window at a time.
  HWND other = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  auto again = os::register_shortcut(other);
  DestroyWindow(other);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("cannot register Ctrl+Alt+F: ")) << again.error().text();
}

TEST_F(WindowFixture, AShortcutHeldElsewhereIsAWarningAndTheWindowWorksOn) {
  LogCapture log;
  std::vector<TrayClick> second_clicks;
  auto h = host();
  h.on_tray_click = [&](const TrayClick& click) { second_clicks.push_back(click); };
  auto second = os::create_window_shell(std::move(h));
  HWND w = os::window_handle(*second);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(second->shortcut_registered);
  bool warned = false;
  for (const auto& line : log.lines()) warned |= line.starts_with("warning the shortcut Ctrl+Alt+F is not available: ");
  EXPECT_TRUE(warned);
  SendMessageW(w, os::tray_message, 0, MAKELPARAM(WM_LBUTTONUP, os::tray_icon_id));
  EXPECT_EQ(second_clicks.size(), 1u);
  // Gone with its shell, so the shortcut is free again.
  second.reset();
  EXPECT_FALSE(IsWindow(w));
  shell.reset();
  HWND other = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(os::register_shortcut(other));
  DestroyWindow(other);
}

TEST_F(WindowFixture, TheWindowGoesWhenTheFocusStaysElsewhere) {
  auto ops = os::window_ops(shell);
  show_main_window(ops);
  ASSERT_TRUE(IsWindowVisible(window()));
  // Activated as the shortcut or a click would.
  SendMessageW(window(), WM_ACTIVATE, WA_ACTIVE, 0);
  ASSERT_TRUE(shell->focused_since_shown);
  // Another program's window takes the foreground: the desktop's, here.
  SetForegroundWindow(GetDesktopWindow());
  SendMessageW(window(), WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_TRUE(pump_until([&] { return !IsWindowVisible(window()); }));
}

TEST_F(WindowFixture, ClosingHides) {
  ShowWindow(window(), SW_SHOWNA);
  SendMessageW(window(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(window()));
  EXPECT_FALSE(IsWindowVisible(window()));
}

TEST_F(WindowFixture, WithoutAWebView2RuntimeThePageIsMissingAndSaysWhy) {
  LogCapture log;
  auto second = os::create_window_shell(host());
  bool said = false;
  auto says = [&] {
    for (const auto& line : log.lines()) said |= line.starts_with("error the page cannot be shown: ");
    return said;
  };
  EXPECT_TRUE(pump_until(says)) << "no line says why the page is missing";
  // Events for a page that is not there go nowhere.
  os::emit_to_page(*second, {{"type", "peers"}, {"peers", nlohmann::ordered_json::array()}});
}

}  // namespace
}  // namespace tavro::test
