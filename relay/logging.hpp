#pragma once

// tavro-relay's log output.

#include <expected>
#include <string>

namespace tavro::relay {

// Lines to standard output, coloured unless NO_COLOR is set. Levels from
// TAVRO_LOG in spdlog's syntax ("debug", "warn", ...); default "info".
std::expected<void, std::string> install_relay_logging();

}  // namespace tavro::relay
