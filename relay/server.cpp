#include "relay/server.hpp"

#include <spdlog/spdlog.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/lookup/record_dns_name.hpp"
#include "core/async/spawn.hpp"
#include "relay/binding_server.hpp"
#include "relay/client.hpp"
#include "relay/listener.hpp"
#include "relay/lookup_dns_server.hpp"
#include "relay/lookup_service.hpp"
#include "relay/metrics_server.hpp"
#include "relay/state.hpp"

namespace tavro::relay {

// Owns the sockets for as long as the relay runs. The optional ones are empty when metrics or the
// DNS server is off.
struct RelayRuntime {
  std::shared_ptr<RelayState> state;
  asio::ip::tcp::acceptor clients;
  std::optional<asio::ip::tcp::acceptor> scrapes;
  std::optional<DnsSockets> dns;
  asio::ip::udp::socket bindings;
};

namespace {

// Takes a literal IP address; host names are not resolved. Port 0 lets the system pick, so callers
// read the real port from local_endpoint.
std::expected<asio::ip::tcp::acceptor, std::string> listen_on(asio::io_context& io, const HostPort& where) {
  asio::error_code ec;
  auto address = asio::ip::make_address(where.host, ec);
  if (ec) return std::unexpected(fmt::format("\"{}\" is not an IP address", where.host));
  asio::ip::tcp::endpoint endpoint(address, where.port);
  asio::ip::tcp::acceptor acceptor(io);
  // Each step runs only if the one before left no error, so ec keeps the first failure for the
  // message below. The address option has to be set before bind to count.
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", where.host, where.port, ec.message()));
  return acceptor;
}

}  // namespace

std::expected<Relay, std::string> Relay::start(asio::io_context& io, RelayConfig config) {
  auto state = std::make_shared<RelayState>();
  if (!config.plain) {
    auto credentials = load_tls_credentials(config.cert, config.key);
    if (!credentials) return std::unexpected(credentials.error());
    state->credentials = std::move(*credentials);
    if (config.name.empty()) {
      auto name = first_dns_name(config.cert);
      if (!name) return std::unexpected(name.error());
      config.name = *name;
    }
  }
  if (config.name.empty()) return std::unexpected("the relay needs a name (--name)");
  std::transform(config.name.begin(), config.name.end(), config.name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  state->name = config.name;
  if (config.allow) {
    auto allow = load_allow_list(*config.allow);
    if (!allow) return std::unexpected(allow.error());
    state->allow = std::move(*allow);
  }
  if (config.lookup) {
    auto store = open_lookup_store(config.lookup->store, config.lookup->max_records);
    if (!store) return std::unexpected(store.error());
    state->lookup = std::move(*store);
  }
  // Binding answers share the client port's number, on UDP, so a relay URL
  // is all a device needs to ask. A port the system picks is free on TCP
  // only: another pick is tried when UDP has it taken.
  auto clients = listen_on(io, config.listen);
  if (!clients) return std::unexpected(clients.error());
  auto bindings = open_binding_socket(io, config.listen.host, clients->local_endpoint().port());
  for (int attempt = 0; !bindings && config.listen.port == 0 && attempt < 8; ++attempt) {
    clients = listen_on(io, config.listen);
    if (!clients) return std::unexpected(clients.error());
    bindings = open_binding_socket(io, config.listen.host, clients->local_endpoint().port());
  }
  if (!bindings) return std::unexpected(bindings.error());
  std::optional<asio::ip::tcp::acceptor> scrapes;
  if (config.metrics) {
    auto m = listen_on(io, *config.metrics);
    if (!m) return std::unexpected(m.error());
    scrapes.emplace(std::move(*m));
  }
  std::optional<DnsSockets> dns;
  if (config.lookup && config.lookup->dns) {
    auto zone = normalize_dns_zone(config.lookup->dns->zone);
    if (!zone) return std::unexpected(fmt::format("\"{}\" is not a DNS zone name", config.lookup->dns->zone));
    config.lookup->dns->zone = *zone;
    auto sockets = open_dns_sockets(io, config.lookup->dns->listen);
    if (!sockets) return std::unexpected(sockets.error());
    dns.emplace(std::move(*sockets));
  }
  state->config = std::move(config);
  auto runtime = std::make_shared<RelayRuntime>(
      RelayRuntime{state, std::move(*clients), std::move(scrapes), std::move(dns), std::move(*bindings)});
  spawn_task(io.get_executor(), "relay: accept clients", accept_clients(runtime->clients, state));
  spawn_task(io.get_executor(), "relay: answer binding requests", serve_bindings(runtime->bindings, state));
  if (runtime->scrapes)
    spawn_task(io.get_executor(), "relay: serve metrics", serve_metrics(*runtime->scrapes, state->metrics));
  if (state->lookup) {
    spawn_task(io.get_executor(), "relay: sweep the lookup store", sweep_lookup_store(state, std::chrono::minutes(10)));
    spdlog::info("relay: lookup service on, {} records in {}", state->lookup->records,
                 state->config.lookup->store.string());
  }
  if (runtime->dns) {
    spawn_task(io.get_executor(), "relay: serve DNS over UDP", serve_dns_udp(runtime->dns->udp, state));
    spawn_task(io.get_executor(), "relay: serve DNS over TCP", serve_dns_tcp(runtime->dns->tcp, state));
    spdlog::info("relay: DNS on {}:{} (UDP and TCP) for zone \"{}\"", state->config.lookup->dns->listen.host,
                 runtime->dns->udp.local_endpoint().port(), state->config.lookup->dns->zone);
  }
  spdlog::info("relay: listening on {}:{} as \"{}\"{}", state->config.listen.host, runtime->clients.local_endpoint().port(),
               state->name, state->credentials ? "" : " (plain HTTP)");
  return Relay(std::move(runtime));
}

// Asks the socket and not the config, which may say port 0. The acceptor must still be open, as
// local_endpoint throws on a closed one.
uint16_t Relay::port() const { return runtime_->clients.local_endpoint().port(); }

std::optional<uint16_t> Relay::metrics_port() const {
  if (!runtime_->scrapes) return std::nullopt;
  return runtime_->scrapes->local_endpoint().port();
}

std::optional<uint16_t> Relay::dns_port() const {
  if (!runtime_->dns) return std::nullopt;
  return runtime_->dns->udp.local_endpoint().port();
}

const std::string& Relay::name() const { return runtime_->state->name; }
const Metrics& Relay::metrics() const { return runtime_->state->metrics; }

asio::awaitable<void> Relay::drain() {
  auto runtime = runtime_;
  auto& state = *runtime->state;
  state.draining = true;
  asio::error_code ec;
  runtime->clients.close(ec);
  if (runtime->dns) {
    runtime->dns->udp.close(ec);
    runtime->dns->tcp.close(ec);
  }
  runtime->bindings.close(ec);
  std::vector<std::shared_ptr<Client>> open;
  open.reserve(state.live.size());
  for (Client* c : state.live) open.push_back(c->shared_from_this());
  spdlog::info("relay: shutting down, closing {} connections", open.size());
  for (auto& c : open) close_client(*c, CloseReason::shutting_down, "relay shutting down");
  open.clear();
  // Each connection ends by its own closing deadline at the latest.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!state.live.empty()) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (runtime->scrapes) runtime->scrapes->close(ec);
}

}  // namespace tavro::relay
