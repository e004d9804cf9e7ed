#pragma once

// Accepting client connections, within the caps per source address and in
// total.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/state.hpp"

namespace tavro::relay {

// Runs until the acceptor is closed.
asio::awaitable<void> accept_clients(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RelayState> state);

// Gives a connection from a trusted proxy the client address the proxy
// passed, and keeps its budgets under that from now on: false (counted)
// when that source is over its rate of new connections or its cap of
// proven clients, as a direct connection from there would have been.
bool readdress(Client& client, const asio::ip::address& address);

}  // namespace tavro::relay
