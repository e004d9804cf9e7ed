#pragma once

// System notifications without package identity.

#include <string>

namespace tavro::os {

// Shows one notification through the desktop's notification service without
// waiting for it; errors (no service, no session bus) are logged at debug
// level and dropped.
void show_notification(const std::string& title, const std::string& body);

}  // namespace tavro::os
