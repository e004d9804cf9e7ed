#pragma once

// Shared test fixture: endpoints bound to 127.0.0.1 and a driver that runs
// coroutines on the test's own io_context with a time limit.

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "endpoint/endpoint.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::net::testing {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline constexpr const char* test_alpn = "tavro/1";

inline std::array<uint8_t, 32> seed_of(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return seed;
}

inline NodeId id_of_seed(uint8_t n) {
  auto seed = seed_of(n);
  NodeId pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

inline EndpointConfig loopback_config(uint8_t seed) {
  EndpointConfig c;
  c.secret_key = seed_of(seed);
  c.alpns = {test_alpn};
  c.discovery_service = "tavro";
  c.bind_address = asio::ip::make_address("127.0.0.1");
  c.handshake_timeout = 3s;
  return c;
}

inline Endpoint bind_or_die(EndpointConfig config) {
  auto e = Endpoint::bind(std::move(config));
  if (!e) throw std::runtime_error(e.error().message);
  return std::move(*e);
}

using tavro::test::wait_for;

class EndpointTest : public ::testing::Test {
 protected:
  asio::io_context io;

  // Runs `task` to completion on `io`; fails the test if it takes longer
  // than `limit` (so a hang shows up as a failure, not a stuck run).
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
    std::optional<T> result;
    std::exception_ptr error;
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    asio::co_spawn(io, wrapped(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
      error = e;
      if (!e) result = std::move(value);
    });
    auto end = std::chrono::steady_clock::now() + limit;
    while (!result && !error && std::chrono::steady_clock::now() < end) {
      io.run_for(50ms);
      if (io.stopped()) io.restart();
    }
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("task did not finish in time");
    return std::move(*result);
  }

  void run_void(asio::awaitable<void> task, std::chrono::seconds limit = 60s) {
    run([](asio::awaitable<void> t) -> asio::awaitable<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)), limit);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  struct Pair {
    Connection client;
    Connection server;
  };

  // Connects `client` to `server` and accepts on the other side.
  Pair connect_pair(Endpoint& client, Endpoint& server) {
    auto [dialled, accepted] =
        run([&]() -> asio::awaitable<std::pair<NetResult<Connection>, std::optional<Connection>>> {
          auto both = co_await (client.connect(server.address(), test_alpn) && server.accept());
          co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
        }());
    if (!dialled) throw std::runtime_error("connect failed: " + dialled.error().message);
    if (!accepted) throw std::runtime_error("accept returned none");
    return Pair{std::move(*dialled), std::move(*accepted)};
  }
};

}  // namespace tavro::net::testing
