#pragma once

// What the subcommands share: reaching the running program, naming peers,
// reporting errors with their exit codes.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/peer_choice.hpp"
#include "core/base/error.hpp"
#include "desktop/control/control_client.hpp"

namespace tavro::cli {

// A connection to the program; else, after printing that no program runs
// there and how to start one, the exit code to end with (3 when nothing
// listens, 1 for any other failure to connect).
std::expected<ControlConnection, int> connect_to_program(const Target& target);

// A connection that receives every page event; else the exit code, after
// printing why.
std::expected<ControlConnection, int> subscribe_to_events(const Target& target);

// The command's result, or none after printing its error.
std::optional<nlohmann::ordered_json> call_or_report(ControlConnection& connection, const std::string& name,
                                                     const nlohmann::ordered_json& args);

// The paired devices and this device's id, from the program's snapshot.
struct PairedDevices {
  std::vector<KnownPeer> peers;
  std::optional<std::string> own_id;
};
Result<PairedDevices> paired_devices(ControlConnection& connection);

// The one paired device `text` names (peer_choice.hpp's rules).
Result<KnownPeer> resolve_peer(ControlConnection& connection, const std::string& text);

// The text a failed send to `peer` shows: the other device's refusal of an
// unknown sender says which device no longer knows this one.
std::string send_error_text(const KnownPeer& peer, const std::string& error);

// One JSON object on its own line, flushed; text that is not UTF-8 (a path,
// say) shows U+FFFD rather than failing the line.
void print_json_line(const nlohmann::ordered_json& value);

// Whether `text` asks for help ("-h", "--help").
bool is_help_flag(std::string_view text);

// Prints "tavro-cli: error"; returns 1, or exit_may_have_arrived for an
// outcome the sender could not learn ("may have arrived: ...").
int report(const std::string& error);
// Prints the usage line of the command `name` and returns 2.
int usage(std::string_view name);

}  // namespace tavro::cli
