#include "cli/control.hpp"

#include <fmt/format.h>

#include "cli/exit_codes.hpp"
#include "cli/reference.hpp"
#include "core/base/error_code.hpp"
#include "core/base/failure_kind.hpp"
#include "core/base/path_text.hpp"
#include "desktop/control/instance_paths.hpp"

namespace tavro::cli {

int report(const std::string& error) {
  fmt::print(stderr, "tavro-cli: {}\n", error);
  return error.starts_with(may_have_arrived_message) ? exit_may_have_arrived : exit_failed;
}

int usage(std::string_view name) {
  if (const CommandDoc* command = find_command(name))
    fmt::print(stderr, "{}\nRun \"tavro-cli {} --help\" for more.\n", usage_line(*command), name);
  return exit_usage;
}

void print_json_line(const nlohmann::ordered_json& value) {
  fmt::print("{}\n", value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  std::fflush(stdout);
}

bool is_help_flag(std::string_view text) { return text == "-h" || text == "--help"; }

std::expected<ControlConnection, int> connect_to_program(const Target& target) {
  auto connection = ControlConnection::open(control_socket_path(target.data_dir));
  if (connection) return std::move(*connection);
  if (os::held_by_another_user(connection.error())) {
    report(fmt::format("Not talking to the program for {}: {}", utf8_from_path(target.data_dir),
                       connection.error().text()));
    return std::unexpected(exit_failed);
  }
  std::string how = target.data_dir_given
                        ? fmt::format("TAVRO_DATA_DIR={} tavro --headless", utf8_from_path(target.data_dir))
                        : std::string("tavro --headless");
  report(fmt::format("Tavro is not running for {} ({}); start it with: {}", utf8_from_path(target.data_dir),
                     connection.error().text(), how));
  // connect_control's own words for a channel nobody serves.
  const bool nobody = connection.error().message.starts_with("nothing is listening on ");
  return std::unexpected(nobody ? exit_not_running : exit_failed);
}

std::expected<ControlConnection, int> subscribe_to_events(const Target& target) {
  auto connection = connect_to_program(target);
  if (!connection) return connection;
  auto answer = connection->request(nlohmann::ordered_json{{"subscribe", "tavro"}});
  if (!answer || answer->contains("error")) {
    report(answer ? (*answer)["error"].dump() : answer.error().text());
    return std::unexpected(exit_failed);
  }
  return connection;
}

std::optional<nlohmann::ordered_json> call_or_report(ControlConnection& connection, const std::string& name,
                                                     const nlohmann::ordered_json& args) {
  auto result = call_over_socket(connection, name, args);
  if (!result) {
    report(result.error().text());
    return std::nullopt;
  }
  return std::move(*result);
}

Result<PairedDevices> paired_devices(ControlConnection& connection) {
  auto snapshot = call_over_socket(connection, "snapshot", nlohmann::ordered_json::object());
  if (!snapshot) return std::unexpected(snapshot.error());
  PairedDevices devices;
  for (const auto& peer : (*snapshot)["peers"]) devices.peers.push_back({peer.value("id", ""), peer.value("name", "")});
  if (snapshot->contains("meId") && (*snapshot)["meId"].is_string()) devices.own_id = (*snapshot)["meId"];
  return devices;
}

Result<KnownPeer> resolve_peer(ControlConnection& connection, const std::string& text) {
  auto devices = paired_devices(connection);
  if (!devices) return std::unexpected(devices.error());
  return choose_peer(devices->peers, devices->own_id, text);
}

std::string send_error_text(const KnownPeer& peer, const std::string& error) {
  // The device was paired here a moment ago, so a refusal as not paired is
  // the other device's.
  if (error == error_code_text(ErrorCode::NotPaired))
    return fmt::format("{} no longer has this device paired; pair the two again", peer.name);
  return error;
}

}  // namespace tavro::cli
