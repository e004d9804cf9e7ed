#include "desktop/app/tracked_send.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <set>

#include "core/async/spawn.hpp"
#include "core/base/path_text.hpp"
#include "core/node/transfer_id.hpp"
#include "core/transfer/transfer.hpp"

namespace tavro {
namespace {

using Out = nlohmann::ordered_json;
using Endings = asio::experimental::concurrent_channel<void(asio::error_code, Out)>;

Out error_line(const std::string& text) { return Out{{"error", text}}; }

// All or nothing: one element that is not a string rejects the whole array, so ["a", 1] gives
// none, not a shorter list.
std::optional<std::vector<std::string>> string_array(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    strings.push_back(element.get<std::string>());
  }
  return strings;
}

asio::awaitable<void> send_one(std::shared_ptr<Node> node, PeerId peer, std::filesystem::path path, TransferId id,
                               std::shared_ptr<Endings> endings) {
  auto outcome = co_await send_path(node, peer, std::move(path), id);
  Out ended{{"id", transfer_id_text(id)}, {"error", nullptr}, {"kind", nullptr}};
  if (!outcome) {
    ended["error"] = outcome.error().text();
    ended["kind"] = failure_kind_name(outcome.error().failure_kind());
  }
  // The channel holds one slot per transfer, so this never waits.
  endings->try_send(asio::error_code{}, Out{{"ended", std::move(ended)}});
}

}  // namespace

asio::awaitable<void> run_tracked_send(std::shared_ptr<Node> node, nlohmann::json args, ControlLineWriter write) {
  std::optional<PeerId> peer;
  if (args.is_object() && args.contains("peer") && args["peer"].is_string())
    if (auto parsed = parse_peer_id(args["peer"].get<std::string>())) peer = *parsed;
  auto paths = args.is_object() && args.contains("paths") ? string_array(args["paths"]) : std::nullopt;
  if (!paths || paths->empty() || !peer) {
    Out refusal = error_line(peer ? "send needs an array of paths" : unknown_device_message);
    co_await write(std::move(refusal));
    co_return;
  }

  auto endings = std::make_shared<Endings>(node->executor(), paths->size());
  Out started = Out::array();
  std::set<TransferId> running;
  std::vector<TransferId> ids;
  for (const auto& path : *paths) {
    ids.push_back(new_transfer_id());
    running.insert(ids.back());
    started.push_back(Out{{"path", path}, {"id", transfer_id_text(ids.back())}});
  }
  Out started_line = Out::object();
  started_line["started"] = std::move(started);
  bool client_here = co_await write(std::move(started_line));
  for (std::size_t i = 0; i < paths->size(); ++i)
    spawn_task(node->executor(), "send a file", send_one(node, *peer, path_from_utf8((*paths)[i]), ids[i], endings));

  while (!running.empty()) {
    if (!client_here) {
      for (const auto& id : running) node->cancel_transfer(id);
    }
    asio::error_code ec;
    Out line = co_await endings->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (auto id = parse_transfer_id(line["ended"]["id"].get<std::string>())) running.erase(*id);
    if (client_here) client_here = co_await write(std::move(line));
  }
}

}  // namespace tavro
