#include "desktop/os/notifications.hpp"

#include <spdlog/spdlog.h>

namespace tavro::os {

void show_notification(const std::string& title, const std::string& body) {
  spdlog::debug("notification: {}: {}", title, body);
}

}  // namespace tavro::os
