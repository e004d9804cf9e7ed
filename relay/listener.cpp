#include "relay/listener.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "relay/address_budget.hpp"
#include "relay/client.hpp"
#include "relay/session.hpp"
#include "relay/source_prefix.hpp"

namespace tavro::relay {
namespace {

// A warning at most this often while accepting fails (out of descriptors,
// say), with how many failed since the last one.
constexpr auto accept_warning_interval = std::chrono::seconds(10);

// Whether a new connection from `address` is taken: within its source's
// rate of new connections and its cap of proven clients. To make room in the
// unproven pool it drops the oldest unproven connection (of that source
// when the source holds its share, else of all); proven clients are never
// touched.
bool admit_connection(RelayState& state, const asio::ip::address& address) {
  const auto& limits = state.config.limits;
  if (!admit_request(state.accept_budgets, {double(limits.accept_rate), limits.accept_burst, limits.binding_addresses},
                     rate_source(address), Clock::now())) {
    state.metrics.close(CloseReason::accept_rate);
    return false;
  }
  auto source = connection_source(address);
  auto held = state.per_address.find(source);
  if (held != state.per_address.end() && held->second >= limits.max_per_address) {
    state.metrics.close(CloseReason::per_address);
    spdlog::debug("relay: refused {}: too many connections from it", address.to_string());
    return false;
  }
  if (auto oldest = state.unproven.to_drop_for(source, limits.max_unproven_per_address, limits.max_unproven)) {
    drop_unproven(**oldest);
  }
  return true;
}

bool from_trusted_proxy(const RelayState& state, const asio::ip::address& address) {
  return std::any_of(state.config.trusted_proxies.begin(), state.config.trusted_proxies.end(),
                     [&](const Network& proxy) { return contains(proxy, address); });
}

}  // namespace

bool readdress(Client& client, const asio::ip::address& address) {
  auto& state = client.state;
  const auto& limits = state.config.limits;
  client.proxied = false;
  client.address = unmapped(address);
  if (!admit_request(state.accept_budgets, {double(limits.accept_rate), limits.accept_burst, limits.binding_addresses},
                     rate_source(client.address), Clock::now())) {
    state.metrics.close(CloseReason::accept_rate);
    return false;
  }
  auto source = connection_source(client.address);
  auto held = state.per_address.find(source);
  if (held != state.per_address.end() && held->second >= limits.max_per_address) {
    state.metrics.close(CloseReason::per_address);
    return false;
  }
  if (client.unproven) state.unproven.leave(*client.unproven);
  client.unproven.reset();
  if (auto oldest = state.unproven.to_drop_for(source, limits.max_unproven_per_address, limits.max_unproven)) {
    drop_unproven(**oldest);
  }
  client.source = source;
  client.unproven = state.unproven.join(&client, source);
  return true;
}

asio::awaitable<void> accept_clients(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RelayState> state) {
  auto executor = co_await asio::this_coro::executor;
  Clock::time_point warned{};
  uint64_t failed = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open() || state->draining) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      ++failed;
      if (auto now = Clock::now(); now - warned >= accept_warning_interval) {
        spdlog::warn("relay: accept failed {} times: {}", failed, ec.message());
        warned = now;
        failed = 0;
      }
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    state->metrics.accepted_total.fetch_add(1, std::memory_order_relaxed);
    asio::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto address = unmapped(peer.address());
    // A trusted proxy's connections are budgeted once it names the client.
    bool proxied = from_trusted_proxy(*state, address);
    if (proxied) {
      const auto& limits = state->config.limits;
      if (auto oldest = state->unproven.to_drop_for({}, SIZE_MAX, limits.max_unproven)) drop_unproven(**oldest);
    } else if (!admit_connection(*state, address)) {
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), peer_ec);
    auto client = std::make_shared<Client>(state, std::move(socket), address);
    client->proxied = proxied;
    spawn_task(executor, "relay: serve a client", serve_client(std::move(client)));
  }
}

}  // namespace tavro::relay
