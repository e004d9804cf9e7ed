#include "relay/binding_server.hpp"

#include <spdlog/spdlog.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "endpoint/nat/binding_message.hpp"
#include "relay/address_budget.hpp"
#include "relay/source_prefix.hpp"

namespace tavro::relay {

std::optional<std::vector<uint8_t>> answer_binding(std::span<const uint8_t> datagram,
                                                   const asio::ip::udp::endpoint& from) {
  auto transaction = net::decode_binding_request(datagram);
  if (!transaction) return std::nullopt;
  auto answer = net::encode_binding_answer(*transaction, from);
  // A forged source would otherwise receive more than the forger sent.
  if (answer.size() > datagram.size()) return std::nullopt;
  return answer;
}

std::expected<asio::ip::udp::socket, std::string> open_binding_socket(asio::io_context& io, const std::string& host,
                                                                      uint16_t port) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(fmt::format("\"{}\" is not an IP address", host));
  asio::ip::udp::endpoint at(address, port);
  asio::ip::udp::socket socket(io);
  // bind is tried only after open succeeded, and both report through ec, so the one check below
  // covers either failure.
  if (socket.open(at.protocol(), ec); !ec) socket.bind(at, ec);
  if (ec) return std::unexpected(fmt::format("cannot listen on UDP {}:{}: {}", host, port, ec.message()));
  return socket;
}

asio::awaitable<void> serve_bindings(asio::ip::udp::socket& socket, std::shared_ptr<RelayState> state) {
  std::array<uint8_t, 1500> buffer;
  asio::ip::udp::endpoint from;
  const auto& limits = state->config.limits;
  const AddressBudgetLimits budget{double(limits.binding_rate), limits.binding_burst, limits.binding_addresses};
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    if (!socket.is_open() || state->draining) co_return;
    // Errors on an unconnected UDP socket (an ICMP error for an earlier
    // answer, say) concern one datagram, not the socket.
    if (ec) continue;
    auto answer = answer_binding(std::span(buffer.data(), n), from);
    if (!answer) {
      state->metrics.binding_refused_total.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!admit_request(state->binding_budgets, budget, rate_source(from.address()), TokenBucket::Clock::now())) {
      state->metrics.binding_throttled_total.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    state->metrics.binding_answered_total.fetch_add(1, std::memory_order_relaxed);
    asio::error_code send_ec;
    socket.send_to(asio::buffer(*answer), from, 0, send_ec);
    if (send_ec) spdlog::debug("relay: binding answer to {} not sent: {}", from.address().to_string(), send_ec.message());
  }
}

}  // namespace tavro::relay
