#pragma once

// A small plain-HTTP listener for Prometheus: GET /metrics and GET /health.

#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/metrics.hpp"

namespace tavro::relay {

// Runs until the acceptor is closed. Serves one request per connection.
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor& acceptor, const Metrics& metrics);

}  // namespace tavro::relay
