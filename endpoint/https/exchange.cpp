#include "endpoint/https/exchange.hpp"

#include <optional>

#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "endpoint/https/http_head.hpp"
#include "endpoint/thread/completion.hpp"

namespace tavro::net {
namespace {

// Room for what TLS may still hold when the handshake completes.
constexpr size_t handshake_tail = 64 * 1024;

std::unexpected<NetError> malformed(std::string_view why = "") {
  std::string text = "the server sent a malformed HTTP answer";
  if (!why.empty()) text += fmt::format(" ({})", why);
  return net_fail(NetErrorKind::io_error, text);
}

// One exchange in flight, owned by the HTTPS thread.
struct Exchange {
  explicit Exchange(asio::io_context& io) : timer(io) {}

  Completion<HttpReply> done;
  std::shared_ptr<TlsClient> tls;
  asio::steady_timer timer;
  std::string received;
  size_t max_reply = 0;

  void finish(NetResult<HttpReply> result) {
    timer.cancel();
    if (tls) tls->close();
    // Drops the client, and with it the handlers that hold this exchange.
    tls.reset();
    if (done) done(std::move(result));
  }

  void take(std::span<const uint8_t> bytes, bool closed) {
    if (received.size() + bytes.size() > max_reply)
      return finish(net_fail(NetErrorKind::io_error, "the server's answer is too large"));
    received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto reply = parse_http_reply(received, closed);
    if (!reply) return finish(std::unexpected(reply.error()));
    if (*reply) return finish(std::move(**reply));
  }
};

}  // namespace

NetResult<std::optional<HttpReply>> parse_http_reply(std::string_view bytes, bool closed) {
  auto head_end = http::find_head_end(bytes);
  if (!head_end) {
    if (bytes.size() > http::max_head || closed) return malformed();
    return std::optional<HttpReply>{};
  }
  auto head = http::parse_response(bytes.substr(0, *head_end));
  if (!head) return malformed(head.error());
  auto length = head->fields.content_length;

  std::string_view body = bytes.substr(*head_end);
  if (length) {
    if (body.size() > *length) return net_fail(NetErrorKind::io_error, "the server sent more than its Content-Length");
    if (body.size() < *length) {
      if (closed) return net_fail(NetErrorKind::io_error, "the server closed the connection before its whole answer");
      return std::optional<HttpReply>{};
    }
  } else if (!closed) {
    return std::optional<HttpReply>{};
  }
  return std::optional<HttpReply>{HttpReply{head->status, std::vector<uint8_t>(body.begin(), body.end())}};
}

NetResult<std::shared_ptr<HttpsClient>> HttpsClient::start(const std::string& ca_file) {
  auto trust = make_tls_trust(ca_file);
  if (!trust) return std::unexpected(trust.error());
  return std::make_shared<HttpsClient>(std::move(*trust));
}

HttpsClient::HttpsClient(std::shared_ptr<TlsTrust> trust)
    : work_(asio::make_work_guard(io_)), trust_(std::move(trust)), thread_([this] { io_.run(); }) {}

HttpsClient::~HttpsClient() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<NetResult<HttpReply>> HttpsClient::exchange(RelayUrl url, std::string request, size_t max_reply,
                                                           std::chrono::milliseconds deadline) {
  auto& io = io_;
  auto trust = trust_;
  return on_network<HttpReply>(io_, [&io, trust, url = std::move(url), request = std::move(request), max_reply,
                                     deadline](Completion<HttpReply> done) mutable {
    auto exchange = std::make_shared<Exchange>(io);
    exchange->done = std::move(done);
    exchange->max_reply = max_reply;
    exchange->done.on_cancel(
        [exchange] { exchange->finish(net_fail(NetErrorKind::cancelled, "the request was cancelled")); });
    exchange->timer.expires_after(deadline);
    exchange->timer.async_wait([exchange](std::error_code ec) {
      if (!ec) exchange->finish(net_fail(NetErrorKind::timed_out, "the server did not answer in time"));
    });
    TlsClient::Handlers handlers;
    handlers.on_ready = [weak = std::weak_ptr<Exchange>(exchange), request = std::move(request)] {
      auto self = weak.lock();
      if (!self || !self->tls) return;
      // The handshake's last bytes may still wait to go out beside it.
      if (!self->tls->send(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()),
                           request.size() + handshake_tail))
        self->finish(net_fail(NetErrorKind::io_error, "cannot send the request"));
    };
    handlers.on_data = [weak = std::weak_ptr<Exchange>(exchange)](std::span<const uint8_t> bytes) {
      if (auto self = weak.lock()) self->take(bytes, false);
    };
    handlers.on_closed = [weak = std::weak_ptr<Exchange>(exchange)](const std::string& why) {
      auto self = weak.lock();
      if (!self || !self->done) return;
      // The server ends the connection after its answer: what arrived
      // until then is the answer, unless nothing did.
      if (self->received.empty()) return self->finish(net_fail(NetErrorKind::io_error, why));
      self->take({}, true);
    };
    exchange->tls = TlsClient::start(io, url, trust, deadline, std::move(handlers));
  });
}

}  // namespace tavro::net
