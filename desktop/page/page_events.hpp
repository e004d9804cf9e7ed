#pragma once

#include "core/node/transfer_id.hpp"

// The JSON the page receives: command results and the payloads of the
// "tavro" events, keys in the page's order.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/failure_kind.hpp"
#include "core/node/event.hpp"
#include "core/node/node.hpp"
#include "core/peers/peers.hpp"
#include "desktop/app/inbox.hpp"

namespace tavro {

struct ShellState;

using PageJson = nlohmann::ordered_json;


PageJson peer_json(const PairedPeer& peer);  // {id, name, kind}
// The paired devices in store order, each {id, name, kind, present}:
// whether it counts as there now (Node::is_present).
PageJson peers_json(const Node& node);

// Why a row ended without its file: the text the user reads and the kind
// the page decides by.
struct RowFailure {
  std::string text;
  FailureKind kind = FailureKind::other;
};

struct TransferUpdate {
  TransferId id{};
  std::string peer;
  bool incoming = false;
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t size = 0;
  std::string state;  // "running", "done", "cancelled" or "failed"
  std::optional<RowFailure> failure;
};

PageJson peers_event(const Node& node);
PageJson paired_event(const PairedPeer& peer);
PageJson inbox_event(const InboxItem& item);
// {type, id, peer, incoming, name, bytes, size, state, error, kind}: `error`
// the failure's text and `kind` its name, both null without a failure.
PageJson transfer_event(const TransferUpdate& update);
// The same row under another id: a send waiting in the outbox has its entry's.
PageJson transfer_event(std::string_view id, const TransferUpdate& update);
PageJson files_event(const std::vector<std::string>& paths);
// A comparison of six digits with a nearby device: {type: "comparison",
// state: "shown", peer, name, kind, digits}, then {type, state: "paired" or
// "failed", peer, error: the reason or null}.
PageJson comparison_event(const CoreEvent::ComparisonShown& shown);
PageJson comparison_event(const CoreEvent::ComparisonEnded& ended);
// {path: "direct", "relayed" or "none", rttMs: milliseconds to 0.1, or null}
PageJson peer_path_json(const PeerPath& path);

// {me, meKind, peers, inbox, clipboardSync, connectionPaths, connections, queued}
PageJson snapshot_json(ShellState& state);

}  // namespace tavro
