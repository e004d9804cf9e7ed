#include "relay/listener.hpp"

#include <spdlog/spdlog.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "relay/client.hpp"
#include "relay/session.hpp"

namespace tavro::relay {
namespace {

// Connections beyond the client cap still get their "503" as long as they
// stay under this many more; past that they are closed unanswered.
constexpr size_t over_cap_answered = 64;

}  // namespace

asio::awaitable<void> accept_clients(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RelayState> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open() || state->draining) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      spdlog::warn("relay: accept failed: {}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    state->metrics.accepted_total.fetch_add(1, std::memory_order_relaxed);
    asio::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (state->live.size() >= state->config.limits.max_clients + over_cap_answered) {
      state->metrics.close(CloseReason::full);
      continue;
    }
    auto held = state->per_address.find(address);
    if (held != state->per_address.end() && held->second >= state->config.limits.max_per_address) {
      state->metrics.close(CloseReason::per_address);
      spdlog::debug("relay: refused {}: too many connections from it", address.to_string());
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), peer_ec);
    auto client = std::make_shared<Client>(state, std::move(socket), address);
    spawn_task(executor, "relay: serve a client", serve_client(std::move(client)));
  }
}

}  // namespace tavro::relay
