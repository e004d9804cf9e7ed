#include "relay/metrics_server.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "core/async/spawn.hpp"
#include "endpoint/https/http_head.hpp"
#include "endpoint/relay/protocol.hpp"

namespace tavro::relay {
namespace {

// Scrapers are few; more at once than this are turned away.
constexpr int max_scrapes = 16;
constexpr auto scrape_deadline = std::chrono::seconds(5);

// Anything but a well-formed GET of the two paths is not found, malformed
// heads included.
std::string answer(std::string_view head, const Metrics& metrics) {
  auto request = net::http::parse_request(head);
  if (!request || request->method != "GET") return net::relay::error_response(404);
  if (request->target == "/metrics") {
    auto body = render_metrics(metrics);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        body.size(), body);
  }
  if (request->target == net::relay::health_path) return net::relay::health_response();
  return net::relay::error_response(404);
}

asio::awaitable<void> serve_one(asio::ip::tcp::socket socket, const Metrics& metrics, int& active) {
  auto executor = co_await asio::this_coro::executor;
  // Whoever is slow gets closed at the deadline.
  asio::steady_timer deadline(executor, scrape_deadline);
  deadline.async_wait([&socket](asio::error_code ec) {
    if (!ec) socket.close(ec);
  });
  std::string head;
  std::array<char, 2048> chunk;
  while (!net::http::find_head_end(head) && head.size() <= net::http::max_head) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    head.append(chunk.data(), n);
  }
  if (auto end = net::http::find_head_end(head)) {
    auto reply = answer(std::string_view(head).substr(0, *end), metrics);
    co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  deadline.cancel();
  --active;
}

}  // namespace

asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor& acceptor, const Metrics& metrics) {
  auto executor = co_await asio::this_coro::executor;
  auto active = std::make_shared<int>(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (ec || *active >= max_scrapes) continue;
    ++*active;
    spawn_task(executor, "relay: serve a metrics scrape",
               [](asio::ip::tcp::socket s, const Metrics& m, std::shared_ptr<int> a) -> asio::awaitable<void> {
                 co_await serve_one(std::move(s), m, *a);
               }(std::move(socket), metrics, active));
  }
}

}  // namespace tavro::relay
