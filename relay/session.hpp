#pragma once

// The life of one connection: TLS, the HTTP upgrade, the key challenge, then
// frames until either side ends it.

#include <memory>

#include <asio/awaitable.hpp>

#include "relay/client.hpp"

namespace tavro::relay {

// Runs until the connection is closed; starts the connection's writer and
// deadline watcher beside it.
asio::awaitable<void> serve_client(std::shared_ptr<Client> client);

}  // namespace tavro::relay
