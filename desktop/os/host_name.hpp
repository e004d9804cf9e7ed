#pragma once

#include <optional>
#include <string>

#include "core/protocol/protocol.hpp"

namespace tavro::os {

// The computer's own host name as the system reports it, none when it
// cannot; may be ill-formed UTF-8.
std::optional<std::string> host_name();

// What kind of device this is, as paired devices show it.
DeviceKind device_kind();

}  // namespace tavro::os
