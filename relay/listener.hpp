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

}  // namespace tavro::relay
