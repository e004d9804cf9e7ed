// The UI thread: its message loop and the one way onto it, a message-only
// window whose queue of functions any thread may add to.

#include <windows.h>
#include <objbase.h>

#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>

#include "desktop/os/window_shell.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

constexpr UINT run_posted_message = WM_APP + 1;

struct UiQueue {
  std::mutex lock;
  std::deque<std::function<void()>> waiting;
  HWND window = nullptr;
};

UiQueue& ui_queue() {
  // Lives for the whole program: other threads may post until the end.
  static auto* queue = new UiQueue;
  return *queue;
}

void run_posted() {
  auto& queue = ui_queue();
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard guard(queue.lock);
      if (queue.waiting.empty()) return;
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
    }
    next();
  }
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_posted_message) {
    run_posted();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Ctrl+C, Ctrl+Break and the console closing end the loop as SIGINT and
// SIGTERM do elsewhere. Runs on a thread of the system's.
BOOL WINAPI on_console_event(DWORD) {
  post_to_ui([] { PostQuitMessage(0); });
  return TRUE;
}

}  // namespace

// The windows are sized in physical pixels on every monitor; the UI thread is
// a COM apartment of its own, as WebView2 and the file dialog need.
bool open_display(int&, char**&) {
  auto& queue = ui_queue();
  if (queue.window != nullptr) return true;
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
    spdlog::warn("no window: COM does not start: {}", win32_error("CoInitializeEx", DWORD(com)).text());
    return false;
  }
  HWND window = create_message_window(L"TavroUiThread", on_message);
  if (window == nullptr) {
    spdlog::warn("no window: {}", win32_error("cannot create the UI thread's window", GetLastError()).text());
    return false;
  }
  {
    std::lock_guard guard(queue.lock);
    queue.window = window;
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

void post_to_ui(std::function<void()> fn) {
  auto& queue = ui_queue();
  std::lock_guard guard(queue.lock);
  if (queue.window == nullptr) {
    spdlog::error("nothing runs on the UI thread before the display is open");
    return;
  }
  queue.waiting.push_back(std::move(fn));
  // One wake-up for the lot: the window runs everything waiting.
  if (queue.waiting.size() == 1) PostMessageW(queue.window, run_posted_message, 0, 0);
}

void run_ui_loop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void quit_ui_loop() { PostQuitMessage(0); }

}  // namespace tavro::os
