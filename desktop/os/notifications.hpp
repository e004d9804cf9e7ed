#pragma once

// System notifications without package identity.

#include <string>

namespace tavro::os {

// Shows one notification; never fails its caller. The window-less build has
// no notification server to talk to and only logs at debug level.
void show_notification(const std::string& title, const std::string& body);

}  // namespace tavro::os
