#pragma once

// One client's byte stream: a TCP socket, with TLS on it unless the relay
// sits behind a TLS-terminating proxy. Reads and writes are plaintext.
// One coroutine reads and one writes at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/tls_channel.hpp"

namespace tavro::relay {

class Transport {
 public:
  // No TLS when `credentials` is null.
  Transport(asio::ip::tcp::socket socket, std::shared_ptr<TlsCredentials> credentials);

  // The TLS handshake (nothing in plain mode). Fails with the reason.
  asio::awaitable<std::expected<void, std::string>> handshake();
  // 1..into.size() plaintext bytes; fails with "closed" at the end of the
  // stream, or the socket's or TLS's reason.
  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<uint8_t> into);
  // Queues plaintext; flush() sends it.
  std::expected<void, std::string> write(std::span<const uint8_t> bytes);
  // Sends everything queued.
  asio::awaitable<std::expected<void, std::string>> flush();
  bool has_output() const;
  // close_notify (TLS), then the TCP half-close; best effort.
  asio::awaitable<void> shutdown();
  // Ends the connection now; pending reads and writes fail.
  void close();

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsChannel> tls_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;  // plain mode: plaintext to send
  std::vector<uint8_t> sending_;
};

}  // namespace tavro::relay
