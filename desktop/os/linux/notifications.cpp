#include "desktop/os/notifications.hpp"

#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tavro::os {
namespace {

// Showing a notification is a blocking D-Bus call that can wait for a
// notification service to start; one worker thread makes those calls so the
// caller never waits, and a backlog beyond this is dropped.
constexpr std::size_t notification_backlog = 16;

struct NotificationWorker {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::string, std::string>> pending;
  bool running = false;
  // The worker may still be in a call when the program exits and the
  // logging registry is destroyed; its own reference keeps the logger.
  std::shared_ptr<spdlog::logger> log = spdlog::default_logger();

  void post(std::string title, std::string body) {
    std::lock_guard guard(lock);
    if (pending.size() >= notification_backlog) {
      log->debug("notification dropped: too many waiting");
      return;
    }
    pending.emplace_back(std::move(title), std::move(body));
    if (!running) {
      running = true;
      std::thread([this] { serve(); }).detach();
    }
    wake.notify_one();
  }

  void serve() {
    if (!notify_is_initted() && !notify_init("Tavro")) log->debug("notifications unavailable: notify_init failed");
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return !pending.empty(); });
        next = std::move(pending.front());
        pending.pop_front();
      }
      show(next.first, next.second);
    }
  }

  // The body is markup to a service that announces "body-markup": a peer's
  // "<b>" must show as typed and a lone "<" must not spoil the whole text.
  static std::string body_text(const std::string& body) {
    GList* caps = notify_get_server_caps();
    bool markup = g_list_find_custom(caps, "body-markup", reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
    g_list_free_full(caps, g_free);
    if (!markup) return body;
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    std::string text(escaped);
    g_free(escaped);
    return text;
  }

  void show(const std::string& title, const std::string& body) {
    NotifyNotification* notification = notify_notification_new(title.c_str(), body_text(body).c_str(), "tavro");
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      log->debug("notification not shown: {}", error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
    }
    g_object_unref(notification);
  }
};

}  // namespace

void show_notification(const std::string& title, const std::string& body) {
  // Lives for the whole program: its thread never ends.
  static auto* worker = new NotificationWorker;
  // The body may be a received text: its length only.
  spdlog::debug("notification: {} ({} bytes)", title, body.size());
  worker->post(title, body);
}

}  // namespace tavro::os
