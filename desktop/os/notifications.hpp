#pragma once

// System notifications without package identity.

#include <functional>
#include <optional>
#include <string>

namespace tavro::os {

// What the user can do from a notification: one action, run on the
// program's side. The notification service only ever learns the label; the
// program keeps `run` and finds it again from the service's own number for
// the notification, so nothing the service sends back is used as a path.
struct NotificationAction {
  std::string label;
  std::function<void()> run;
};

// Shows one notification through the desktop's notification service without
// waiting for it; errors (no service, no session bus) are logged at debug
// level and dropped. `action` is offered only where the service takes
// actions; `run` is called on a thread of the notifications' own.
void show_notification(const std::string& title, const std::string& body,
                       std::optional<NotificationAction> action = std::nullopt);

}  // namespace tavro::os
