#pragma once

// A TLS 1.3 client over TCP, driven by asio on the network thread: GnuTLS
// reads and writes memory buffers that asio fills and drains, so nothing
// ever blocks the thread. Used for relays and the lookup service.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/error.hpp"
#include "endpoint/relay_url.hpp"

namespace tavro::net {

// Whom a relay client trusts: the system's CA store, plus an extra anchor
// file when one is configured.
struct TlsTrust {
  gnutls_certificate_credentials_t credentials = nullptr;

  TlsTrust() = default;
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;
  ~TlsTrust();
};

// Fails with invalid_argument when `ca_file` is given but holds no usable
// certificate, io_error when GnuTLS cannot set up.
NetResult<std::shared_ptr<TlsTrust>> make_tls_trust(const std::string& ca_file);

class TlsClient : public std::enable_shared_from_this<TlsClient> {
 public:
  struct Handlers {
    std::function<void()> on_ready;                             // handshake done, certificate checked
    std::function<void(std::span<const uint8_t>)> on_data;      // decrypted bytes, in order
    std::function<void(const std::string& why)> on_closed;      // once, after which nothing is called
  };

  // Resolves and connects to `url`, then runs the handshake with SNI and the
  // usual host-name check; all within `deadline`.
  static std::shared_ptr<TlsClient> start(asio::io_context& io, const RelayUrl& url, std::shared_ptr<TlsTrust> trust,
                                          std::chrono::milliseconds deadline, Handlers handlers);

  // Queues `bytes` (whole or not at all) unless more than `limit` bytes are
  // already waiting to go out; returns whether they were queued.
  bool send(std::span<const uint8_t> bytes, size_t limit) { return send(bytes, {}, limit); }
  // The same for `head` followed by `body`, so a caller need not join them.
  bool send(std::span<const uint8_t> head, std::span<const uint8_t> body, size_t limit);
  size_t queued() const { return plain_.size() + cipher_bytes_; }
  // Closes at once; no handler is called after it.
  void close();

  TlsClient(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust, Handlers handlers);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient();

 private:
  void resolve(std::chrono::milliseconds deadline);
  void connect(asio::ip::tcp::resolver::results_type endpoints);
  void begin_tls();
  void handshake_step();
  void read_more();
  void on_input();
  void flush_plain();
  void write_more();
  void fail(const std::string& why);

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t len);
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t len);
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned ms);

  asio::io_context& io_;
  RelayUrl url_;
  std::shared_ptr<TlsTrust> trust_;
  Handlers handlers_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer deadline_;
  gnutls_session_t session_ = nullptr;
  bool ready_ = false;
  bool finished_ = false;
  bool writing_ = false;
  bool flush_posted_ = false;
  std::vector<uint8_t> cipher_in_;  // read straight into its tail
  size_t cipher_in_end_ = 0;        // bytes of it that were read
  size_t cipher_in_used_ = 0;
  std::vector<uint8_t> plain_;              // application bytes not yet encrypted
  std::deque<std::vector<uint8_t>> cipher_out_;
  size_t cipher_bytes_ = 0;
  std::vector<uint8_t> writing_buf_;
  std::vector<uint8_t> spare_;  // empty, with the room of the chunk written before
};

}  // namespace tavro::net
