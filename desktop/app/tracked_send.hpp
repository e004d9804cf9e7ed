#pragma once

// Sending files for a client that follows each transfer to its end, such as
// tavro-cli: the transfer ids are known before anything is sent, and every
// outcome is reported, also those that end before any transfer event (a peer
// that cannot be reached, a folder that cannot be packed).

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/node/node.hpp"

namespace tavro {

// Writes one line to the client; false once the client is gone.
using ControlLineWriter = std::function<asio::awaitable<bool>(nlohmann::ordered_json line)>;

// `args` is {"peer": ID, "paths": [PATH...]}. Writes
//   {"started": [{"path": PATH, "id": ID}...]}   (or {"error": TEXT}, and stops)
// then one {"ended": {"id": ID, "error": null | TEXT, "kind": null | KIND}}
// per path as each ends (KIND: failure_kind_name's).
// A client that goes away cancels the transfers it had not seen end.
asio::awaitable<void> run_tracked_send(std::shared_ptr<Node> node, nlohmann::json args, ControlLineWriter write);

}  // namespace tavro
