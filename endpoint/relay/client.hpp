#pragma once

// One connection to a relay server, kept up on the network thread: TLS, the
// HTTP upgrade, proving the device key, then relay frames. It reconnects
// after a loss with a growing, bounded delay, and measures its round trip
// with pings so the endpoint can pick the nearest relay.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/node_address.hpp"
#include "endpoint/relay_options.hpp"
#include "endpoint/relay/protocol.hpp"
#include "endpoint/relay_url.hpp"
#include "endpoint/https/tls_client.hpp"

namespace tavro::net {

// The device key's seed, for signing relay challenges; wiped when freed.
struct SigningSeed {
  std::array<uint8_t, 32> seed{};
  SigningSeed() = default;
  SigningSeed(const SigningSeed&) = delete;
  SigningSeed& operator=(const SigningSeed&) = delete;
  ~SigningSeed();
};

struct RelayClientHandlers {
  std::function<void()> on_ready;  // authenticated; datagrams flow
  // `heard`: when the read that brought it came in, one clock reading for
  // all of that read's datagrams.
  std::function<void(const NodeId& from, std::span<const uint8_t> datagram,
                     std::chrono::steady_clock::time_point heard)>
      on_datagram;
  // After the datagrams of one read from the relay: what they made the
  // receiver owe (ACKs above all) goes out once for the lot, as after a
  // batch read from a UDP socket, instead of once per datagram.
  std::function<void()> on_datagrams_end;
  std::function<void()> on_rtt;                       // a new round-trip measurement
  std::function<void(const std::string& why)> on_lost;  // down; a reconnect is scheduled
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  static std::shared_ptr<RelayClient> start(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust,
                                            std::shared_ptr<const SigningSeed> seed, RelayClientOptions options,
                                            RelayClientHandlers handlers);

  // Sends `datagrams` to `to` through the relay, one every `segment` bytes
  // (the last may be shorter), as a GSO batch is cut. A datagram the queue
  // cannot take, or that is too large, is dropped; QUIC recovers it.
  void send(const NodeId& to, std::span<const uint8_t> datagrams, size_t segment);
  bool ready() const { return phase_ == Phase::ready; }
  std::optional<std::chrono::microseconds> rtt() const { return rtt_; }
  const RelayUrl& url() const { return url_; }
  // Why the last attempt or connection ended, empty while all is well.
  const std::string& last_error() const { return last_error_; }
  std::chrono::steady_clock::time_point last_used() const { return last_used_; }
  // Closes for good; no handler is called afterwards.
  void stop();

  RelayClient(asio::io_context& io, RelayUrl url, std::shared_ptr<TlsTrust> trust,
              std::shared_ptr<const SigningSeed> seed, RelayClientOptions options, RelayClientHandlers handlers);

 private:
  enum class Phase { idle, upgrading, authenticating, ready, stopped };
  void connect();
  void on_tls_ready();
  void on_bytes(std::span<const uint8_t> bytes);
  void on_frame(const relay::Frame& frame, std::chrono::steady_clock::time_point now);
  bool send_one(const NodeId& to, std::span<const uint8_t> datagram);
  void lose(const std::string& why);
  void ping();
  void write(const std::vector<uint8_t>& frame);
  void end_datagrams_soon();

  asio::io_context& io_;
  RelayUrl url_;
  std::shared_ptr<TlsTrust> trust_;
  std::shared_ptr<const SigningSeed> seed_;
  RelayClientOptions options_;
  RelayClientHandlers handlers_;
  std::shared_ptr<TlsClient> tls_;
  Phase phase_ = Phase::idle;
  std::string head_;
  relay::FrameReader reader_;
  std::deque<std::vector<uint8_t>> pending_;
  asio::steady_timer retry_;
  asio::steady_timer pinger_;
  asio::steady_timer deadline_;
  std::chrono::milliseconds backoff_;
  std::chrono::steady_clock::time_point ready_since_;
  std::optional<std::chrono::microseconds> rtt_;
  std::optional<std::pair<relay::PingData, std::chrono::steady_clock::time_point>> ping_out_;
  std::string last_error_;
  bool datagrams_end_posted_ = false;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
};

}  // namespace tavro::net
