/*
 * Carries a client's plaintext over a TCP socket, through a TlsChannel when credentials were
 * given. The channel does no I/O, so bytes read from the socket are fed into it and its ciphertext
 * waits for flush(). write() only queues in both modes; nothing reaches the socket until flush()
 * runs.
 */
#include "relay/transport.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tavro::relay {
namespace {

// One TLS record and a little: a read buffer per connection, so it stays
// small for relays holding many idle clients.
constexpr size_t k_read_chunk = 16 * 1024 + 512;

}  // namespace

Transport::Transport(asio::ip::tcp::socket socket, std::shared_ptr<TlsCredentials> credentials)
    : socket_(std::move(socket)), in_(k_read_chunk) {
  if (credentials) tls_ = std::make_unique<TlsChannel>(std::move(credentials));
}

asio::awaitable<std::expected<void, std::string>> Transport::handshake() {
  if (!tls_) co_return std::expected<void, std::string>{};
  for (;;) {
    auto done = tls_->handshake();
    // Sent before the result is looked at, so whatever the channel queued in its last step reaches
    // the peer even when the handshake has just failed or finished.
    if (auto flushed = co_await flush(); !flushed) co_return flushed;
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return std::expected<void, std::string>{};
    asio::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("closed") : ec.message());
    tls_->feed({in_.data(), n});
  }
}

asio::awaitable<std::expected<size_t, std::string>> Transport::read_some(std::span<uint8_t> into) {
  for (;;) {
    // The channel is asked before the socket: an earlier read may have brought in several records,
    // and waiting for more bytes could then stall with plaintext already at hand.
    if (tls_) {
      auto n = tls_->read(into);
      if (!n) co_return std::unexpected(n.error());
      if (*n > 0) co_return *n;
    }
    asio::error_code ec;
    auto target = tls_ ? asio::buffer(in_) : asio::buffer(into.data(), into.size());
    size_t n = co_await socket_.async_read_some(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("closed") : ec.message());
    if (!tls_) co_return n;
    tls_->feed({in_.data(), n});
  }
}

std::expected<void, std::string> Transport::write(std::span<const uint8_t> bytes) {
  if (tls_) return tls_->write(bytes);
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

bool Transport::has_output() const { return tls_ ? !tls_->outgoing().empty() : !out_.empty(); }

asio::awaitable<std::expected<void, std::string>> Transport::flush() {
  while (has_output()) {
    sending_.clear();
    // The swap leaves write() a separate buffer to fill while this send is suspended, so the bytes
    // being sent stay put; the loop then sends what was added.
    std::swap(sending_, tls_ ? tls_->outgoing() : out_);
    asio::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(sending_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
  }
  if (sending_.capacity() > 64 * 1024) sending_ = {};
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Transport::shutdown() {
  if (tls_) tls_->bye();
  (void)co_await flush();
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void Transport::close() {
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace tavro::relay
