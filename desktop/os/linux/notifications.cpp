#include "desktop/os/notifications.hpp"

#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavro::os {
namespace {

// Showing a notification is a blocking D-Bus call that can wait for a
// notification service to start; one worker thread makes those calls so the
// caller never waits, and a backlog beyond this is dropped.
constexpr std::size_t notification_backlog = 16;
// Notifications whose action can still be picked; beyond this the oldest
// loses its action, so a service that never reports a notification closed
// cannot make the program hold them without end.
constexpr std::size_t live_limit = 32;

struct Job {
  std::string title;
  std::string body;
  std::optional<NotificationAction> action;
};

bool announces(GList* caps, const char* cap) {
  return g_list_find_custom(caps, cap, reinterpret_cast<GCompareFunc>(g_strcmp0)) != nullptr;
}

struct NotificationWorker {
  std::mutex lock;
  std::size_t waiting = 0;
  std::once_flag started;
  // The worker's own loop: the service's answers and its ActionInvoked
  // signals arrive there, whether or not the program runs a GLib loop.
  GMainContext* context = g_main_context_new();
  std::deque<NotifyNotification*> live;  // worker thread only
  // The worker may still be in a call when the program exits and the
  // logging registry is destroyed; its own reference keeps the logger.
  std::shared_ptr<spdlog::logger> log = spdlog::default_logger();

  void post(Job job) {
    std::call_once(started, [this] { std::thread([this] { serve(); }).detach(); });
    {
      std::lock_guard guard(lock);
      if (waiting >= notification_backlog) {
        log->debug("notification dropped: too many waiting");
        return;
      }
      ++waiting;
    }
    struct Call {
      NotificationWorker* worker;
      Job job;
    };
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto& call = *static_cast<Call*>(data);
          {
            std::lock_guard guard(call.worker->lock);
            --call.worker->waiting;
          }
          call.worker->show(std::move(call.job));
          return G_SOURCE_REMOVE;
        },
        new Call{this, std::move(job)}, [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void serve() {
    g_main_context_push_thread_default(context);
    if (!notify_is_initted() && !notify_init("Tavro")) log->debug("notifications unavailable: notify_init failed");
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }

  // Let go on the next turn of the loop, not inside the notification's own
  // signal.
  void release_later(NotifyNotification* notification) const {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, notification, g_object_unref);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  static void on_closed(NotifyNotification* notification, gpointer data) {
    auto& self = *static_cast<NotificationWorker*>(data);
    auto at = std::find(self.live.begin(), self.live.end(), notification);
    if (at == self.live.end()) return;
    self.live.erase(at);
    self.release_later(notification);
  }

  static void on_action(NotifyNotification*, char*, gpointer data) {
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& e) {
      spdlog::debug("notification action failed: {}", e.what());
    }
  }

  void keep(NotifyNotification* notification) {
    g_signal_connect(notification, "closed", G_CALLBACK(on_closed), this);
    live.push_back(notification);
    if (live.size() > live_limit) {
      NotifyNotification* oldest = live.front();
      live.pop_front();
      g_signal_handlers_disconnect_by_data(oldest, this);
      release_later(oldest);
    }
  }

  void show(Job job) {
    GList* caps = notify_get_server_caps();
    const bool markup = announces(caps, "body-markup");
    const bool actions = announces(caps, "actions");
    g_list_free_full(caps, g_free);
    // The body is markup to a service that announces "body-markup": a peer's
    // "<b>" must show as typed and a lone "<" must not spoil the whole text.
    std::string body = job.body;
    if (markup) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    NotifyNotification* notification = notify_notification_new(job.title.c_str(), body.c_str(), "tavro");
    const bool with_action = job.action.has_value() && actions;
    if (with_action) {
      // "default" is the action of a click on the notification itself.
      notify_notification_add_action(notification, "default", job.action->label.c_str(), on_action,
                                     new std::function<void()>(std::move(job.action->run)),
                                     [](gpointer run) { delete static_cast<std::function<void()>*>(run); });
    }
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      log->debug("notification not shown: {}", error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
      g_object_unref(notification);
      return;
    }
    // Its action is answered for as long as the notification is kept.
    if (with_action)
      keep(notification);
    else
      g_object_unref(notification);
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
