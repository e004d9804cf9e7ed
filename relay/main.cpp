// tavro-relay: forwards Tavro devices' encrypted QUIC packets between them,
// addressed by their Ed25519 keys, over TLS on TCP.

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "relay/flags.hpp"
#include "relay/logging.hpp"
#include "relay/server.hpp"

// An exception that escapes ends the program, as it should: there is
// nothing left to hand it to.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  auto command = tavro::relay::parse_flags(std::vector<std::string>(argv, argv + argc));
  if (!command) {
    fmt::print(stderr, "tavro-relay: {}\n\n{}", command.error(), tavro::relay::usage());
    return 2;
  }
  if (command->help) {
    fmt::print("{}", tavro::relay::usage());
    return 0;
  }
  if (command->version) {
    fmt::print("tavro-relay 0.1.0\n");
    return 0;
  }
  if (auto logging = tavro::relay::install_relay_logging(); !logging) {
    fmt::print(stderr, "tavro-relay: {}\n", logging.error());
    return 1;
  }
  asio::io_context io(1);
  auto relay = tavro::relay::Relay::start(io, std::move(command->config));
  if (!relay) {
    spdlog::error("relay: {}", relay.error());
    return 1;
  }
  // SIGTERM (systemd's stop) and SIGINT drain: stop accepting, tell every
  // client, exit once they are gone.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](asio::error_code ec, int) {
    if (ec) return;
    asio::co_spawn(io, relay->drain(), [&](std::exception_ptr) {
      spdlog::info("relay: stopped");
      io.stop();
    });
  });
  io.run();
  return 0;
}
