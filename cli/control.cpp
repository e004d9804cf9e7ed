#include "cli/control.hpp"

#include <fmt/format.h>

#include "core/base/failure_kind.hpp"
#include "core/base/peer_id.hpp"
#include "desktop/control/instance_paths.hpp"

namespace tavro::cli {

int report(const std::string& error) {
  fmt::print(stderr, "tavro-cli: {}\n", error);
  return error.starts_with(may_have_arrived_message) ? exit_may_have_arrived : 1;
}

int usage(const std::string& line) {
  fmt::print(stderr, "usage: tavro-cli {}\n", line);
  return 2;
}

std::optional<ControlConnection> connect_to_program(const Target& target) {
  auto connection = ControlConnection::open(control_socket_path(target.data_dir));
  if (connection) return std::move(*connection);
  std::string how = target.data_dir_given ? fmt::format("TAVRO_DATA_DIR={} tavro --headless", target.data_dir.string())
                                          : std::string("tavro --headless");
  report(fmt::format("Tavro is not running for {} ({}); start it with: {}", target.data_dir.string(),
                     connection.error().text(), how));
  return std::nullopt;
}

std::optional<ControlConnection> subscribe_to_events(const Target& target) {
  auto connection = connect_to_program(target);
  if (!connection) return std::nullopt;
  auto answer = connection->request(nlohmann::ordered_json{{"subscribe", "tavro"}});
  if (!answer || answer->contains("error")) {
    report(answer ? (*answer)["error"].dump() : answer.error().text());
    return std::nullopt;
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

Result<std::string> resolve_peer(ControlConnection& connection, const std::string& text) {
  if (auto id = parse_peer_id(text)) return id->to_string();
  auto snapshot = call_over_socket(connection, "snapshot", nlohmann::ordered_json::object());
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<std::string> matches;
  for (const auto& peer : (*snapshot)["peers"])
    if (peer.value("name", "") == text) matches.push_back(peer.value("id", ""));
  if (matches.empty()) return fail("no paired device is named " + text);
  if (matches.size() > 1) return fail("more than one paired device is named " + text + "; give its id");
  return matches.front();
}

}  // namespace tavro::cli
