/*
 * Sets up the default console logger and picks its levels from the environment. TAVRO_LOG is
 * checked in full before spdlog sees it, so one bad directive selects the built-in levels instead
 * of a half-applied filter.
 */
#include "desktop/app/logging.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>

namespace tavro {
namespace {

// The name under which the QUIC endpoint logs, kept quiet by default.
constexpr const char* networking_logger = "endpoint";

bool valid_levels(const std::string& text) {
  // spdlog's parser ignores what it cannot read; check every directive.
  std::size_t start = 0;
  // The bound includes size() so that a trailing comma yields an empty last part, which is
  // rejected: "info," is checked as "info" and then "".
  while (start <= text.size()) {
    auto end = text.find(',', start);
    auto part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto eq = part.find('=');
    auto level = eq == std::string::npos ? part : part.substr(eq + 1);
    // from_str returns off for names it does not know, so off counts only when spelt out.
    // "info,endpoint=off" passes with the levels "info" and "off".
    if (spdlog::level::from_str(level) == spdlog::level::off && level != "off") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !text.empty();
}

}  // namespace

Result<void> install_logging() {
  try {
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    // spdlog throws when the name is already registered, so a second call ends in the catch below
    // and returns a failure.
    auto logger = spdlog::stdout_color_mt("tavro", mode);
    spdlog::set_default_logger(logger);
    const char* filter = std::getenv("TAVRO_LOG");
    if (filter != nullptr && valid_levels(filter)) {
      spdlog::cfg::helpers::load_levels(filter);
    } else {
      spdlog::set_level(spdlog::level::warn);
      spdlog::cfg::helpers::load_levels(std::string("warn,") + networking_logger + "=off");
    }
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("Unable to install global subscriber: ") + e.what());
  }
}

}  // namespace tavro
