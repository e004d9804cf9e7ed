#pragma once

// What the subcommands share: reaching the running program and naming peers.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "core/base/error.hpp"
#include "desktop/control/control_client.hpp"

namespace tavro::cli {

// A connection to the program, or none after printing that no program runs
// there and how to start one.
std::optional<ControlConnection> connect_to_program(const Target& target);

// A connection that receives every page event; none after printing why.
std::optional<ControlConnection> subscribe_to_events(const Target& target);

// The command's result, or none after printing its error.
std::optional<nlohmann::ordered_json> call_or_report(ControlConnection& connection, const std::string& name,
                                             const nlohmann::ordered_json& args);

// `text` as a peer id: itself when it parses as one, else the id of the one
// paired device with that name. Fails with "no paired device is named X"
// or "more than one paired device is named X; give its id".
Result<std::string> resolve_peer(ControlConnection& connection, const std::string& text);

// Prints "tavro-cli: error"; returns 1, or exit_may_have_arrived for an
// outcome the sender could not learn ("may have arrived: ...").
int report(const std::string& error);
inline constexpr int exit_may_have_arrived = 5;
int usage(const std::string& line);    // prints "usage: tavro-cli line", returns 2

}  // namespace tavro::cli
