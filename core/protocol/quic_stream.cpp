#include "core/protocol/quic_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace tavro {

using namespace asio::experimental::awaitable_operators;

FailureKind failure_kind_of(net::NetErrorKind kind) {
  switch (kind) {
    case net::NetErrorKind::end_of_stream:
    case net::NetErrorKind::reset_by_peer:
    case net::NetErrorKind::stopped_by_peer:
    case net::NetErrorKind::closed_by_peer:
    case net::NetErrorKind::connection_lost: return FailureKind::connection_lost;
    case net::NetErrorKind::timed_out: return FailureKind::timed_out;
    case net::NetErrorKind::refused: return FailureKind::refused;
    case net::NetErrorKind::unreachable: return FailureKind::unreachable;
    case net::NetErrorKind::cancelled: return FailureKind::cancelled;
    case net::NetErrorKind::closed_locally:
    case net::NetErrorKind::endpoint_closed:
    case net::NetErrorKind::invalid_argument:
    case net::NetErrorKind::io_error: return FailureKind::other;
  }
  return FailureKind::other;
}

Error from_net(const net::NetError& error) {
  return Error{error.text(), nullptr, std::nullopt, failure_kind_of(error.kind)};
}

asio::awaitable<Result<void>> QuicStream::read_exact(std::span<std::uint8_t> into) {
  auto done = co_await stream.read_exact(into);
  if (!done) co_return std::unexpected(from_net(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> QuicStream::write_all(std::span<const std::uint8_t> from) {
  auto done = co_await stream.write_all(from);
  if (!done) co_return std::unexpected(from_net(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> QuicStream::finish() {
  auto done = co_await stream.finish();
  if (!done) co_return std::unexpected(from_net(done.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> answer(QuicStream& io, Response response) {
  if (auto written = co_await write_message(io, response); !written) co_return written;
  co_return co_await io.finish();
}

asio::awaitable<void> await_answer_end(QuicStream& io, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  std::array<std::uint8_t, 1> rest{};
  auto read = io.stream.read_some(std::span<std::uint8_t>(rest));
  auto expire = deadline.async_wait(asio::use_awaitable);
  (void)co_await (std::move(read) || std::move(expire));
}

PeerId peer_id_of(const net::NodeId& id) {
  PeerId peer;
  peer.bytes = id;
  return peer;
}

net::NodeAddress to_net(const NodeAddress& address) {
  net::NodeAddress out;
  out.id = address.id.bytes;
  for (const auto& t : address.addrs) {
    if (auto* ip = std::get_if<TransportAddress::Ip>(&t.value)) {
      const SocketAddress& a = ip->addr;
      if (a.family == SocketAddress::Family::V4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(a.ip.begin(), 4, b.begin());
        out.direct.emplace_back(asio::ip::address_v4(b), a.port);
      } else {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(a.ip.begin(), 16, b.begin());
        out.direct.emplace_back(asio::ip::address_v6(b), a.port);
      }
    } else if (auto* relay = std::get_if<TransportAddress::Relay>(&t.value)) {
      if (!out.relay_url) out.relay_url = relay->url;
    }
    // Custom addresses are carried and stored, never dialled.
  }
  return out;
}

NodeAddress from_net(const net::NodeAddress& address) {
  NodeAddress out;
  out.id.bytes = address.id;
  if (address.relay_url) add_transport_address(out.addrs, TransportAddress{TransportAddress::Relay{*address.relay_url}});
  for (const auto& e : address.direct) {
    SocketAddress a;
    a.port = e.port();
    if (e.address().is_v4()) {
      a.family = SocketAddress::Family::V4;
      auto b = e.address().to_v4().to_bytes();
      std::copy(b.begin(), b.end(), a.ip.begin());
    } else {
      a.family = SocketAddress::Family::V6;
      auto b = e.address().to_v6().to_bytes();
      std::copy(b.begin(), b.end(), a.ip.begin());
    }
    add_transport_address(out.addrs, TransportAddress{TransportAddress::Ip{a}});
  }
  return out;
}

}  // namespace tavro
