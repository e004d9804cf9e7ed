#include "endpoint/https/tls_client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace tavro::net {
namespace {

constexpr const char* tls13_only = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// GnuTLS takes at most one record's worth per call.
constexpr size_t record_size = 16 * 1024;
constexpr size_t read_size = 64 * 1024;

bool is_ip_literal(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

TlsTrust::~TlsTrust() {
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

NetResult<std::shared_ptr<TlsTrust>> make_tls_trust(const std::string& ca_file) {
  auto trust = std::make_shared<TlsTrust>();
  int rv = gnutls_certificate_allocate_credentials(&trust->credentials);
  if (rv < 0) return net_fail(NetErrorKind::io_error, std::string("cannot set up TLS: ") + gnutls_strerror(rv));
  // A system without a CA store can still use relays it is given an anchor for.
  (void)gnutls_certificate_set_x509_system_trust(trust->credentials);
  if (!ca_file.empty()) {
    rv = gnutls_certificate_set_x509_trust_file(trust->credentials, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv <= 0) {
      std::string why = rv == 0 ? "it holds no certificate" : gnutls_strerror(rv);
      return net_fail(NetErrorKind::invalid_argument, fmt::format("cannot use relay CA file {}: {}", ca_file, why));
    }
  }
  return trust;
}

TlsClient::TlsClient(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust, Handlers handlers)
    : io_(io), url_(std::move(url)), trust_(std::move(trust)), handlers_(std::move(handlers)), resolver_(io),
      socket_(io), deadline_(io) {}

TlsClient::~TlsClient() {
  if (session_) gnutls_deinit(session_);
}

std::shared_ptr<TlsClient> TlsClient::start(asio::io_context& io, const RelayUrl& url, std::shared_ptr<TlsTrust> trust,
                                            std::chrono::milliseconds deadline, Handlers handlers) {
  auto client = std::make_shared<TlsClient>(io, url, std::move(trust), std::move(handlers));
  client->resolve(deadline);
  return client;
}

void TlsClient::resolve(std::chrono::milliseconds deadline) {
  deadline_.expires_after(deadline);
  deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec && !self->ready_) self->fail("timed out connecting");
  });
  resolver_.async_resolve(url_.host, std::to_string(url_.port),
                          [self = shared_from_this()](std::error_code ec, asio::ip::tcp::resolver::results_type r) {
                            if (self->finished_) return;
                            if (ec) return self->fail("cannot resolve " + self->url_.host + ": " + ec.message());
                            self->connect(std::move(r));
                          });
}

void TlsClient::connect(asio::ip::tcp::resolver::results_type endpoints) {
  asio::async_connect(socket_, endpoints, [self = shared_from_this()](std::error_code ec, const asio::ip::tcp::endpoint&) {
    if (self->finished_) return;
    if (ec) return self->fail("cannot connect: " + ec.message());
    std::error_code ignored;
    self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->begin_tls();
  });
}

void TlsClient::begin_tls() {
  int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
  if (rv == 0) rv = gnutls_priority_set_direct(session_, tls13_only, nullptr);
  if (rv == 0) rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, trust_->credentials);
  // SNI carries names only, never address literals (RFC 6066).
  if (rv == 0 && !is_ip_literal(url_.host))
    rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, url_.host.data(), url_.host.size());
  if (rv != 0) return fail(std::string("cannot set up TLS: ") + gnutls_strerror(rv));
  // Checks the chain against the trust store and the name against the
  // certificate during the handshake.
  gnutls_session_set_verify_cert(session_, url_.host.c_str(), 0);
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &TlsClient::push);
  gnutls_transport_set_pull_function(session_, &TlsClient::pull);
  gnutls_transport_set_pull_timeout_function(session_, &TlsClient::pull_timeout);
  read_more();
  handshake_step();
}

void TlsClient::handshake_step() {
  int rv = gnutls_handshake(session_);
  write_more();
  if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) return;
  if (rv < 0) {
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      gnutls_datum_t text{};
      unsigned status = gnutls_session_get_verify_cert_status(session_);
      std::string why = "certificate not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why = std::string("certificate not trusted: ") + reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
      }
      return fail(why);
    }
    return fail(std::string("TLS handshake failed: ") + gnutls_strerror(rv));
  }
  ready_ = true;
  deadline_.cancel();
  if (handlers_.on_ready) handlers_.on_ready();
  flush_plain();
  if (!finished_) on_input();
}

void TlsClient::read_more() {
  // The socket fills the buffer GnuTLS pulls from, with no copy between.
  if (cipher_in_used_ == cipher_in_end_) cipher_in_used_ = cipher_in_end_ = 0;
  if (cipher_in_.size() < cipher_in_end_ + read_size) cipher_in_.resize(cipher_in_end_ + read_size);
  socket_.async_read_some(asio::buffer(cipher_in_.data() + cipher_in_end_, read_size),
                          [self = shared_from_this()](std::error_code ec, size_t n) {
                            if (self->finished_) return;
                            if (ec)
                              return self->fail(ec == asio::error::eof ? "the server closed the connection"
                                                                       : "connection lost: " + ec.message());
                            self->cipher_in_end_ += n;
                            if (self->ready_) {
                              self->on_input();
                            } else {
                              self->handshake_step();
                            }
                            if (!self->finished_) self->read_more();
                          });
}

void TlsClient::on_input() {
  std::array<uint8_t, record_size + 256> plain;
  while (!finished_) {
    ssize_t n = gnutls_record_recv(session_, plain.data(), plain.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) break;
    if (n == 0) return fail("the server closed the connection");
    if (n < 0) {
      if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
      return fail(std::string("TLS failed: ") + gnutls_strerror(static_cast<int>(n)));
    }
    if (handlers_.on_data) handlers_.on_data(std::span<const uint8_t>(plain.data(), static_cast<size_t>(n)));
  }
  // Moves the unread part of a record to the front, so the buffer stays at
  // one read's size plus a record.
  if (cipher_in_used_ > 0) {
    std::memmove(cipher_in_.data(), cipher_in_.data() + cipher_in_used_, cipher_in_end_ - cipher_in_used_);
    cipher_in_end_ -= cipher_in_used_;
    cipher_in_used_ = 0;
  }
}

bool TlsClient::send(std::span<const uint8_t> head, std::span<const uint8_t> body, size_t limit) {
  if (finished_ || queued() + head.size() + body.size() > limit) return false;
  plain_.insert(plain_.end(), head.begin(), head.end());
  plain_.insert(plain_.end(), body.begin(), body.end());
  // Encrypted in one go after the current batch of work, so many small
  // frames share records.
  if (!flush_posted_) {
    flush_posted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush_plain();
    });
  }
  return true;
}

void TlsClient::flush_plain() {
  if (finished_ || !ready_) return;
  size_t off = 0;
  while (off < plain_.size()) {
    ssize_t n = gnutls_record_send(session_, plain_.data() + off, std::min(record_size, plain_.size() - off));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return fail(std::string("TLS failed: ") + gnutls_strerror(static_cast<int>(n)));
    off += static_cast<size_t>(n);
  }
  plain_.clear();
  write_more();
}

void TlsClient::write_more() {
  if (writing_ || cipher_out_.empty() || finished_) return;
  writing_ = true;
  // The written chunk's room becomes the next chunk's, so a busy connection
  // stops allocating and growing (and copying) its chunks.
  writing_buf_.clear();
  writing_buf_.swap(cipher_out_.front());
  spare_ = std::move(cipher_out_.front());
  cipher_out_.pop_front();
  asio::async_write(socket_, asio::buffer(writing_buf_), [self = shared_from_this()](std::error_code ec, size_t) {
    self->writing_ = false;
    if (self->finished_) return;
    self->cipher_bytes_ -= self->writing_buf_.size();
    if (ec) return self->fail("connection lost: " + ec.message());
    self->write_more();
  });
}

void TlsClient::fail(const std::string& why) {
  if (finished_) return;
  close();
  // A copy: the handler may drop the last reference to its owner.
  auto on_closed = handlers_.on_closed;
  if (on_closed) on_closed(why);
}

void TlsClient::close() {
  if (finished_) return;
  finished_ = true;
  deadline_.cancel();
  resolver_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
}

ssize_t TlsClient::push(gnutls_transport_ptr_t self_ptr, const void* data, size_t len) {
  auto* self = static_cast<TlsClient*>(self_ptr);
  const auto* p = static_cast<const uint8_t*>(data);
  // Appends to the last chunk while it is small, so records written in one
  // pass go out in few socket writes.
  if (self->cipher_out_.empty() || self->cipher_out_.back().size() >= 256 * 1024) {
    self->cipher_out_.push_back(std::exchange(self->spare_, {}));
    self->cipher_out_.back().clear();
  }
  self->cipher_out_.back().insert(self->cipher_out_.back().end(), p, p + len);
  self->cipher_bytes_ += len;
  return static_cast<ssize_t>(len);
}

ssize_t TlsClient::pull(gnutls_transport_ptr_t self_ptr, void* data, size_t len) {
  auto* self = static_cast<TlsClient*>(self_ptr);
  size_t available = self->cipher_in_end_ - self->cipher_in_used_;
  if (available == 0) {
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  size_t n = std::min(len, available);
  std::memcpy(data, self->cipher_in_.data() + self->cipher_in_used_, n);
  self->cipher_in_used_ += n;
  return static_cast<ssize_t>(n);
}

int TlsClient::pull_timeout(gnutls_transport_ptr_t self_ptr, unsigned) {
  auto* self = static_cast<TlsClient*>(self_ptr);
  return self->cipher_in_end_ > self->cipher_in_used_ ? 1 : 0;
}

}  // namespace tavro::net
