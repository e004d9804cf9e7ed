/*
 * Replaces spdlog's default logger and sets its level from the environment, turning exceptions
 * into an error string.
 */
#include "relay/logging.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>

namespace tavro::relay {

std::expected<void, std::string> install_relay_logging() {
  try {
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    spdlog::set_default_logger(spdlog::stdout_color_mt("tavro-relay", mode));
    // Set before the filter is loaded; the other way round, this would undo TAVRO_LOG.
    spdlog::set_level(spdlog::level::info);
    if (const char* filter = std::getenv("TAVRO_LOG"); filter != nullptr && *filter != '\0') {
      spdlog::cfg::helpers::load_levels(filter);
    }
    // Lines at info and above are flushed at once; lower levels may wait in the buffer.
    spdlog::flush_on(spdlog::level::info);
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot set up logging: ") + e.what());
  }
}

}  // namespace tavro::relay
