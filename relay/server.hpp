#pragma once

// A running relay on an io_context: the client listener and, when asked for,
// the metrics listener and the lookup service's DNS server.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "relay/config.hpp"
#include "relay/metrics.hpp"

namespace tavro::relay {

struct RelayRuntime;

class Relay {
 public:
  // Loads the certificate and allow-list and binds the listeners; serving
  // starts when `io` runs (one thread). Fails naming what could not be done.
  static std::expected<Relay, std::string> start(asio::io_context& io, RelayConfig config);

  uint16_t port() const;
  std::optional<uint16_t> metrics_port() const;
  // The DNS server's UDP and TCP port, when it is on.
  std::optional<uint16_t> dns_port() const;
  const std::string& name() const;
  // Readable from any thread.
  const Metrics& metrics() const;

  // Stops accepting, tells every client "relay shutting down", and completes
  // once they are gone (or their closing deadline passed) and the listeners
  // are closed. Run it on the relay's io_context.
  asio::awaitable<void> drain();

 private:
  explicit Relay(std::shared_ptr<RelayRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<RelayRuntime> runtime_;
};

}  // namespace tavro::relay
