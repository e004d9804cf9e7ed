#pragma once

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"

namespace tavro::cli {

// Asks on the terminal whether the digits of a comparison `event` match,
// and tells the program the answer; whether it could.
bool ask_about_digits(const Target& target, const nlohmann::ordered_json& event);
// `tavro-cli pair --nearby NAME`.
int run_pair_nearby(const Target& target, const std::string& name);

}  // namespace tavro::cli
