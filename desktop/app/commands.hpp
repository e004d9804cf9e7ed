#pragma once

// The commands the page (and the control socket) call by name, with one JSON
// object of arguments.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app/shell_state.hpp"

namespace tavro {

// A command's JSON result, or its error text.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// Runs `name` with `args`. Always settles: an unknown name, a missing key
// ("command X missing required key Y"), a value of the wrong type, a failing
// command and any exception inside one all come back as error text.
asio::awaitable<CommandResult> call_command(std::shared_ptr<App> app, std::string name, nlohmann::json args);

}  // namespace tavro
