#pragma once

// A raw relay client for tests: blocking TLS (trusting only the test
// authority) on a loopback TCP socket, speaking the relay's frames through
// the shared codec, so tests can send whatever they like, good or bad.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "endpoint/relay/protocol.hpp"

struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace tavro::relay::testing {

using namespace std::chrono_literals;
namespace wire = net::relay;

using Seed = std::array<uint8_t, 32>;

Seed seed_of(uint8_t n);
wire::Key key_of_seed(const Seed& seed);

class TestClient {
 public:
  // Connects from `source` (a loopback address) and completes TLS for
  // "localhost", offering what the GnuTLS `priority` string allows. Throws
  // on failure.
  TestClient(uint16_t port, const std::filesystem::path& ca, std::string_view source = "127.0.0.1",
             std::string_view priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Writes raw plaintext. False once the connection is gone.
  bool write(std::span<const uint8_t> bytes);
  bool write(std::string_view text);
  // The HTTP answer head (and keeps what followed it for frames); empty when
  // the connection ended first.
  std::string read_head(std::chrono::milliseconds limit = 10s);
  // The next frame; none on timeout or end of stream (see closed()).
  std::optional<wire::Frame> read_frame(std::chrono::milliseconds limit = 10s);
  // Everything until the relay closes, or none if it stays open past `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = 10s);
  // True once the relay ended the connection (EOF, close_notify or reset).
  bool closed() const { return closed_; }
  // Shuts the socket both ways, so another thread blocked writing returns.
  void shutdown();

  // Upgrade, then read the Challenge: its nonce.
  wire::Nonce upgrade();
  // Upgrade, answer the challenge for `server_name` with `seed`'s key, and
  // check for Welcome. Returns the first frame after Auth.
  std::optional<wire::Frame> authenticate(const Seed& seed, std::string_view server_name = "localhost");

  bool send_to(const wire::Key& destination, std::span<const uint8_t> datagram);

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  void start(uint16_t port, const std::filesystem::path& ca, std::string_view source, std::string_view priority);
  void release();

  gnutls_certificate_credentials_st* credentials_ = nullptr;
  gnutls_session_int* session_ = nullptr;
  std::vector<uint8_t> pending_;  // plaintext read but not yet used
  wire::FrameReader reader_;
  bool closed_ = false;

  // Reads more plaintext into pending_; false on timeout or close.
  bool fill(std::chrono::milliseconds limit);
};

// Reads frames until one of `type` arrives (skipping others) or `limit` passes.
std::optional<wire::Frame> read_frame_of_type(TestClient& client, wire::FrameType type,
                                              std::chrono::milliseconds limit = 10s);

}  // namespace tavro::relay::testing
