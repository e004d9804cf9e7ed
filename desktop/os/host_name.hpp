#pragma once

#include <optional>
#include <string>

namespace tavro::os {

// The computer's own host name as the system reports it, none when it
// cannot; may be ill-formed UTF-8.
std::optional<std::string> host_name();

}  // namespace tavro::os
