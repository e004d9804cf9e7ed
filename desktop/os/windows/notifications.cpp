// Notifications without package identity: a balloon from a notification-area
// icon of its own, which a worker thread adds for the balloon and removes
// when the balloon goes. A click on the balloon is its action: the shell
// says only that our icon's balloon was clicked, and the worker runs the
// action it kept for the balloon it showed last.

#include "desktop/os/notifications.hpp"

#include <windows.h>
#include <shellapi.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/os/windows/notification_icon.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// Notifications waiting to be shown beyond this are dropped.
constexpr std::size_t notification_backlog = 16;
constexpr UINT icon_message = notification_icon_message;
constexpr UINT show_message = WM_APP + 11;
constexpr UINT icon_id = 1;

struct Job {
  std::string title;
  std::string body;
  std::optional<NotificationAction> action;
};

struct NotificationWorker {
  std::mutex lock;
  std::deque<Job> pending;
  HWND window = nullptr;
  std::once_flag started;
  std::condition_variable ready;
  bool unavailable = false;
  bool icon_shown = false;
  // The shown balloon's action (worker thread only): one at a time.
  std::optional<NotificationAction> shown_action;

  void post(Job job) {
    std::call_once(started, [this] { std::thread([this] { serve(); }).detach(); });
    std::unique_lock guard(lock);
    ready.wait(guard, [this] { return window != nullptr || unavailable; });
    if (unavailable) return;
    if (pending.size() >= notification_backlog) {
      spdlog::debug("notification dropped: too many waiting");
      return;
    }
    pending.push_back(std::move(job));
    PostMessageW(window, show_message, 0, 0);
  }

  // The window and the id together name the icon, so adding, changing and deleting it must all
  // start from this same pair.
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    return data;
  }

  void show_next() {
    Job next;
    {
      std::lock_guard guard(lock);
      if (pending.empty()) return;
      next = std::move(pending.front());
      pending.pop_front();
    }
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    data.uCallbackMessage = icon_message;
    data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    data.dwInfoFlags = NIIF_INFO;
    auto copy = [](wchar_t* into, std::size_t capacity, const std::string& text) {
      std::wstring wide = wide_from_utf8(text);
      wide.resize(std::min(wide.size(), capacity - 1));
      std::copy(wide.begin(), wide.end(), into);
      into[wide.size()] = L'\0';
    };
    copy(data.szTip, std::size(data.szTip), "Tavro");
    copy(data.szInfoTitle, std::size(data.szInfoTitle), next.title);
    copy(data.szInfo, std::size(data.szInfo), next.body);
    BOOL shown = Shell_NotifyIconW(icon_shown ? NIM_MODIFY : NIM_ADD, &data);
    if (!shown) {
      spdlog::debug("notification not shown: no notification area");
      return;
    }
    icon_shown = true;
    // The balloon now shown replaces the one before, and its action too.
    shown_action = std::move(next.action);
  }

  void run_shown_action() {
    auto action = std::move(shown_action);
    shown_action.reset();
    if (!action || !action->run) return;
    try {
      action->run();
    } catch (const std::exception& e) {
      spdlog::debug("notification action failed: {}", e.what());
    }
  }

  void remove_icon() {
    if (!icon_shown) return;
    NOTIFYICONDATAW data = icon_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon_shown = false;
  }

  static LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<NotificationWorker*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == show_message) {
      self->show_next();
      return 0;
    }
    if (self != nullptr && message == icon_message) {
      // The balloon went (timed out, clicked or closed): so does its icon,
      // unless another one is waiting.
      UINT event = LOWORD(lparam);
      if (event == NIN_BALLOONUSERCLICK) self->run_shown_action();
      if (event == NIN_BALLOONTIMEOUT || event == NIN_BALLOONUSERCLICK || event == NIN_BALLOONHIDE) {
        std::lock_guard guard(self->lock);
        if (self->pending.empty()) self->remove_icon();
      }
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void serve() {
    HWND created = create_message_window(notification_window_class, on_message);
    if (created == nullptr) {
      spdlog::debug("notifications unavailable: {}", win32_error("no window", GetLastError()).text());
      {
        std::lock_guard guard(lock);
        unavailable = true;
      }
      ready.notify_all();
      return;
    }
    SetWindowLongPtrW(created, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard guard(lock);
      window = created;
    }
    ready.notify_all();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }
};

}  // namespace

void show_notification(const std::string& title, const std::string& body, std::optional<NotificationAction> action) {
  // Lives for the whole program: its thread never ends.
  static auto* worker = new NotificationWorker;
  // The body may be a received text: its length only.
  spdlog::debug("notification: {} ({} bytes)", title, body.size());
  worker->post(Job{title, body, std::move(action)});
}

}  // namespace tavro::os
