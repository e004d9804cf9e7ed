#pragma once

// The UDP port the program listens on. A fixed one lets a firewall rule name
// it and keeps the device's address across restarts; TAVRO_PORT sets it for
// one start, the "port" file in the data folder for every start (where a
// Windows user, who seldom sets environment variables, can keep it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace tavro {

// TAVRO_PORT when given, else the "port" file's first line (blank lines,
// "#" comments and surrounding spaces aside), else 0: any free port. A value
// that is no port number (0 to 65535) fails, naming where it came from.
Result<std::uint16_t> read_port_setting(const std::optional<std::string>& env, const std::filesystem::path& data_dir);

}  // namespace tavro
