#include "desktop/page/page_events.hpp"

#include "core/base/hex.hpp"
#include "desktop/app/outbox_delivery.hpp"
#include "desktop/app/shell_state.hpp"

namespace tavro {

PageJson peer_json(const PairedPeer& peer) {
  PageJson json = PageJson::object();
  json["id"] = peer.id.to_string();
  json["name"] = peer.device.name;
  json["kind"] = std::string(device_kind_json(peer.device.kind));
  return json;
}

PageJson peers_json(const Node& node) {
  PageJson list = PageJson::array();
  for (const auto& peer : node.peers().list()) {
    PageJson entry = peer_json(peer);
    entry["present"] = node.is_present(peer.id);
    list.push_back(std::move(entry));
  }
  return list;
}

PageJson peers_event(const Node& node) {
  PageJson json = PageJson::object();
  json["type"] = "peers";
  json["peers"] = peers_json(node);
  return json;
}

PageJson paired_event(const PairedPeer& peer) {
  PageJson json = PageJson::object();
  json["type"] = "paired";
  json["peer"] = peer_json(peer);
  return json;
}

PageJson inbox_event(const InboxItem& item) {
  PageJson json = PageJson::object();
  json["type"] = "inbox";
  json["item"] = inbox_item_json(item);
  return json;
}

PageJson transfer_event(const TransferUpdate& update) { return transfer_event(transfer_id_text(update.id), update); }

PageJson transfer_event(std::string_view id, const TransferUpdate& update) {
  PageJson json = PageJson::object();
  json["type"] = "transfer";
  json["id"] = id;
  json["peer"] = update.peer;
  json["incoming"] = update.incoming;
  json["name"] = update.name;
  json["bytes"] = update.bytes;
  json["size"] = update.size;
  json["state"] = update.state;
  json["error"] = update.failure ? PageJson(update.failure->text) : PageJson(nullptr);
  json["kind"] = update.failure ? PageJson(std::string(failure_kind_name(update.failure->kind))) : PageJson(nullptr);
  return json;
}

PageJson comparison_event(const CoreEvent::ComparisonShown& shown) {
  PageJson json = PageJson::object();
  json["type"] = "comparison";
  json["state"] = "shown";
  json["peer"] = shown.peer.to_string();
  json["name"] = shown.device.name;
  json["kind"] = std::string(device_kind_json(shown.device.kind));
  json["digits"] = shown.digits;
  return json;
}

PageJson comparison_event(const CoreEvent::ComparisonEnded& ended) {
  PageJson json = PageJson::object();
  json["type"] = "comparison";
  json["state"] = ended.paired ? "paired" : "failed";
  json["peer"] = ended.peer.to_string();
  json["error"] = ended.paired ? PageJson() : PageJson(ended.message);
  return json;
}

PageJson files_event(const std::vector<std::string>& paths) {
  PageJson json = PageJson::object();
  json["type"] = "files";
  json["paths"] = paths;
  return json;
}

PageJson peer_path_json(const PeerPath& path) {
  PageJson json = PageJson::object();
  switch (path.route) {
    case PeerPath::Route::direct: json["path"] = "direct"; break;
    case PeerPath::Route::relayed: json["path"] = "relayed"; break;
    case PeerPath::Route::not_connected: json["path"] = "none"; break;
  }
  if (path.rtt) {
    const auto tenths_of_ms = path.rtt->count() / 100;  // cut, not rounded, to one decimal
    json["rttMs"] = static_cast<double>(tenths_of_ms) / 10.0;
  } else {
    json["rttMs"] = nullptr;
  }
  return json;
}

PageJson snapshot_json(ShellState& state) {
  PageJson json = PageJson::object();
  json["me"] = state.node->device().name;
  json["meKind"] = std::string(device_kind_json(state.node->device().kind));
  json["peers"] = peers_json(*state.node);
  PageJson inbox = PageJson::array();
  for (const auto& item : state.inbox.read()) inbox.push_back(inbox_item_json(item));
  json["inbox"] = std::move(inbox);
  json["clipboardSync"] = state.clipboard.sync_on.load();
  json["keepArchives"] = state.keep_archives->load();
  // Per paired device, how the newest connection with it ran, and how the
  // device is reached now.
  PageJson paths = PageJson::object();
  PageJson connections = PageJson::object();
  for (const auto& peer : state.node->peers().list()) {
    const auto id = peer.id.to_string();
    if (auto relayed = state.node->last_path_relayed(peer.id)) paths[id] = *relayed ? "relay" : "direct";
    connections[id] = peer_path_json(state.node->current_path(peer.id));
  }
  json["connectionPaths"] = std::move(paths);
  json["connections"] = std::move(connections);
  // Rows waiting for their device: a page loaded now shows them as the one
  // that saw them queued does.
  PageJson queued = PageJson::array();
  if (state.outbox) {
    std::lock_guard guard(state.outbox->lock);
    for (const auto& entry : state.outbox->entries) queued.push_back(outbox_row_event(entry));
  }
  json["queued"] = std::move(queued);
  // This device's own id, so a client can tell it from a paired one.
  json["meId"] = state.node->id().to_string();
  return json;
}

}  // namespace tavro
