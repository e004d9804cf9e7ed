#include "relay/lookup_dns_server.hpp"

#include <spdlog/spdlog.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "core/async/spawn.hpp"
#include "relay/lookup_dns.hpp"
#include "relay/lookup_service.hpp"
#include "relay/source_pool.hpp"
#include "relay/source_prefix.hpp"

namespace tavro::relay {
namespace {

using namespace asio::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of as exceptions, so a failed read or write
// ends or continues a loop by a plain test.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool admit_query(RelayState& state, const asio::ip::address& from) {
  const auto& lookup = *state.config.lookup;
  if (admit_request(state.dns_budgets, {double(lookup.dns->rate), lookup.dns->burst, lookup.max_addresses},
                    rate_source(from), TokenBucket::Clock::now())) {
    return true;
  }
  state.metrics.dns_throttled_total.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::optional<std::vector<uint8_t>> answer(RelayState& state, std::span<const uint8_t> query, DnsTransport transport,
                                           const asio::ip::address& from) {
  FindRecord find = [&state](const net::relay::Key& key) {
    auto found = get_record(*state.lookup, key, oldest_fresh_record_time());
    if (!found) spdlog::error("relay: {}", found.error());
    return found;
  };
  DnsAsker asker{unmapped(from), state.dns_cookie_secret, unix_now()};
  auto reply = answer_dns_query(query, state.config.lookup->dns->zone, transport, find, asker);
  if (reply) state.metrics.dns_answered_total.fetch_add(1, std::memory_order_relaxed);
  return reply;
}

// One length-prefixed query (RFC 1035 4.2.2); none when the connection ends
// or the length is out of bounds.
asio::awaitable<std::optional<std::vector<uint8_t>>> read_query(asio::ip::tcp::socket& socket) {
  std::array<uint8_t, 2> prefix;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), as_tuple);
  if (ec) co_return std::nullopt;
  size_t length = size_t(prefix[0]) << 8 | prefix[1];
  // Checked before the buffer is allocated, so a prefix can ask for at most max_dns_query bytes.
  if (length == 0 || length > max_dns_query) co_return std::nullopt;
  std::vector<uint8_t> query(length);
  auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(query), as_tuple);
  if (ec2) co_return std::nullopt;
  co_return query;
}

}  // namespace

struct DnsConnection {
  asio::ip::tcp::socket socket;
  std::optional<SourcePool<DnsConnection>::Place> place;
};

namespace {

void leave_dns_pool(RelayState& state, DnsConnection& connection) {
  if (connection.place) state.dns_connections.leave(*connection.place);
  connection.place.reset();
}

asio::awaitable<void> serve_connection(std::shared_ptr<DnsConnection> connection, std::shared_ptr<RelayState> state,
                                       asio::ip::address from) {
  auto& socket = connection->socket;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  while (!state->draining && connection->place) {
    deadline.expires_after(dns_query_timeout);
    auto got = co_await (read_query(socket) || deadline.async_wait(as_tuple));
    auto* query = std::get_if<0>(&got);
    if (!query || !*query || !admit_query(*state, from)) break;
    auto reply = answer(*state, **query, DnsTransport::tcp, from);
    if (!reply) break;
    std::array<uint8_t, 2> prefix{static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
    std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(*reply)};
    auto [ec, n] = co_await asio::async_write(socket, parts, as_tuple);
    if (ec) break;
  }
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  leave_dns_pool(*state, *connection);
}

}  // namespace

std::expected<DnsSockets, std::string> open_dns_sockets(asio::io_context& io, const HostPort& where) {
  asio::error_code ec;
  auto address = asio::ip::make_address(where.host, ec);
  if (ec) return std::unexpected(fmt::format("\"{}\" is not an IP address", where.host));
  // With port 0 the system picks the UDP port; TCP may find it taken, so try
  // a few.
  for (int attempt = 0;; ++attempt) {
    asio::ip::udp::socket udp(io);
    asio::ip::tcp::acceptor tcp(io);
    asio::ip::udp::endpoint udp_end(address, where.port);
    if (udp.open(udp_end.protocol(), ec); !ec) udp.bind(udp_end, ec);
    if (ec) return std::unexpected(fmt::format("cannot listen on UDP {}:{}: {}", where.host, where.port, ec.message()));
    // Asks the UDP socket for its port, since where.port may be 0.
    asio::ip::tcp::endpoint tcp_end(address, udp.local_endpoint().port());
    if (tcp.open(tcp_end.protocol(), ec); !ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp.bind(tcp_end, ec);
    if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return DnsSockets{std::move(udp), std::move(tcp)};
    // A fixed port fails at once; port 0 gets ten tries, attempts 0 to 9. Each failed pair closes
    // at the end of its turn, and the next turn picks a port afresh.
    if (where.port != 0 || attempt == 9) {
      return std::unexpected(fmt::format("cannot listen on TCP {}:{}: {}", where.host, tcp_end.port(), ec.message()));
    }
  }
}

asio::awaitable<void> serve_dns_udp(asio::ip::udp::socket& socket, std::shared_ptr<RelayState> state) {
  std::vector<uint8_t> buffer(max_dns_query);
  asio::ip::udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, as_tuple);
    if (!socket.is_open() || state->draining) co_return;
    // Errors here are about earlier datagrams (ICMP unreachable): keep serving.
    if (ec) continue;
    std::optional<std::vector<uint8_t>> reply;
    if (admit_query(*state, from.address())) {
      reply = answer(*state, std::span(buffer.data(), n), DnsTransport::udp, from.address());
    } else if (++state->dns_refused % dns_slip == 0) {
      reply = slip_answer(std::span(buffer.data(), n));
    }
    if (!reply) continue;
    co_await socket.async_send_to(asio::buffer(*reply), from, as_tuple);
  }
}

asio::awaitable<void> serve_dns_tcp(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<RelayState> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (!acceptor.is_open() || state->draining) co_return;
    if (ec) continue;
    auto from = unmapped(socket.remote_endpoint(ec).address());
    if (ec) continue;
    // A new connection always gets in; the oldest of the source holding
    // the most makes room, so silent connections from a few sources cannot
    // keep everyone else's queries out.
    auto source = connection_source(from);
    if (auto oldest =
            state->dns_connections.to_drop_for(source, max_dns_connections_per_address, max_dns_connections)) {
      state->metrics.dns_throttled_total.fetch_add(1, std::memory_order_relaxed);
      leave_dns_pool(*state, **oldest);
      (*oldest)->socket.close(ec);
    }
    auto connection = std::make_shared<DnsConnection>(DnsConnection{std::move(socket), std::nullopt});
    connection->place = state->dns_connections.join(connection.get(), source);
    spawn_task(executor, "relay: serve a DNS connection", serve_connection(std::move(connection), state, from));
  }
}

}  // namespace tavro::relay
