#include "tests/relay/relay_test_client.hpp"

#include <gnutls/gnutls.h>
#include <sodium.h>

#include <stdexcept>

#include <asio/connect.hpp>

#include "endpoint/https/http_head.hpp"

namespace tavro::relay::testing {
namespace {

// Only negative values are errors: some GnuTLS calls return a count on success, such as the number
// of trusted certificates loaded.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

// The same number gives the same seed in each test and process; seed_of(1) is 32 bytes of 0x01.
Seed seed_of(uint8_t n) {
  Seed s;
  s.fill(n);
  return s;
}

// Only the public key is kept from this signature; the name and the nonce are fillers.
wire::Key key_of_seed(const Seed& seed) { return wire::sign_auth(seed, "x", wire::Nonce{}).key; }

TestClient::TestClient(uint16_t port, const std::filesystem::path& ca, std::string_view source,
                       std::string_view priority)
    : socket_(io_) {
  try {
    start(port, ca, source, priority);
  } catch (...) {
    // A refused connection: the destructor does not run for it.
    release();
    throw;
  }
}

void TestClient::start(uint16_t port, const std::filesystem::path& ca, std::string_view source,
                       std::string_view priority) {
  socket_.open(asio::ip::tcp::v4());
  socket_.bind({asio::ip::make_address(source), 0});
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  socket_.set_option(asio::ip::tcp::no_delay(true));
  check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
  check(gnutls_certificate_set_x509_trust_file(credentials_, ca.c_str(), GNUTLS_X509_FMT_PEM), "trust file");
  check(gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL), "init");
  check(gnutls_priority_set_direct(session_, std::string(priority).c_str(), nullptr), "priority");
  check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), "set credentials");
  check(gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9), "server name");
  gnutls_session_set_verify_cert(session_, "localhost", 0);
  gnutls_transport_set_int(session_, static_cast<int>(socket_.native_handle()));
  gnutls_handshake_set_timeout(session_, 10'000);
  int rv;
  do {
    rv = gnutls_handshake(session_);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  check(rv, "TLS handshake with the relay");
}

TestClient::~TestClient() { release(); }

// The session goes first because it refers to the credentials. Clearing both pointers makes a
// second call harmless. No close_notify is sent; the relay just sees the TCP connection end.
void TestClient::release() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
  session_ = nullptr;
  credentials_ = nullptr;
}

bool TestClient::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // One call sends at most one TLS record, so a 32 KiB frame takes several rounds. After an
    // interruption the same bytes must be offered again, which is why `bytes` moves on only after
    // success.
    auto rv = gnutls_record_send(session_, bytes.data(), bytes.size());
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
    if (rv < 0) {
      closed_ = true;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(rv));
  }
  return true;
}

void TestClient::shutdown() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

bool TestClient::write(std::string_view text) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool TestClient::fill(std::chrono::milliseconds limit) {
  if (closed_) return false;
  // Zero would turn the timeout off, so the callers return on a spent limit before they get here.
  gnutls_record_set_timeout(session_, static_cast<unsigned>(limit.count()));
  std::array<uint8_t, 16 * 1024> chunk;
  for (;;) {
    auto rv = gnutls_record_recv(session_, chunk.data(), chunk.size());
    if (rv > 0) {
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + rv);
      return true;
    }
    if (rv == GNUTLS_E_TIMEDOUT) return false;
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
    if (rv < 0 && !gnutls_error_is_fatal(static_cast<int>(rv))) continue;
    closed_ = true;  // 0 (close_notify), or the connection broke
    return false;
  }
}

std::string TestClient::read_head(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
    if (auto at = net::http::find_head_end(text)) {
      std::string head(text.substr(0, *at));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*at));
      return head;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || !fill(left)) return {};
  }
}

std::optional<wire::Frame> TestClient::read_frame(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::span<const uint8_t> input(pending_);
    auto frame = reader_.read(input);
    // The reader moves `input` past what it used, and the difference is dropped: with 100 bytes
    // pending and 40 left over, 60 go. This comes before the result is examined so that no byte is
    // fed in twice.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - input.size()));
    if (!frame) throw std::runtime_error("relay sent a bad frame: " + frame.error());
    // An empty inner value means that the frame is not complete yet. Since pending bytes are tried
    // before reading more, a refusal that arrived just before the close is still delivered.
    if (*frame) return std::move(**frame);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || !fill(left)) return std::nullopt;
  }
}

std::optional<std::string> TestClient::read_to_end(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    // fill() returns false for both a timeout and a close; only the timeout ends the call without
    // a result, and it leaves pending_ as it was.
    if (!fill(left) && !closed_) return std::nullopt;
  }
  std::string all(pending_.begin(), pending_.end());
  pending_.clear();
  return all;
}

wire::Nonce TestClient::upgrade() {
  if (!write(wire::upgrade_request("localhost"))) throw std::runtime_error("relay closed before the upgrade");
  auto head = read_head();
  if (auto ok = wire::parse_upgrade_response(head); !ok) throw std::runtime_error(ok.error());
  auto challenge = read_frame();
  if (!challenge || challenge->type != uint8_t(wire::FrameType::challenge)) {
    throw std::runtime_error("relay sent no challenge");
  }
  auto nonce = wire::parse_challenge(challenge->payload);
  if (!nonce) throw std::runtime_error(nonce.error());
  return *nonce;
}

std::optional<wire::Frame> TestClient::authenticate(const Seed& seed, std::string_view server_name) {
  auto nonce = upgrade();
  auto auth = wire::sign_auth(seed, server_name, nonce);
  // The result is not checked because a lost connection shows up as a missing frame below. The
  // first frame is returned whatever its type, so callers must tell Welcome from a refusal.
  write(wire::encode_auth(auth.key, auth.signature));
  return read_frame();
}

bool TestClient::send_to(const wire::Key& destination, std::span<const uint8_t> datagram) {
  auto frame = wire::encode_send(destination, datagram);
  // A frame that cannot be encoded is a mistake in the test and throws; false is kept for a
  // connection that is gone.
  if (!frame) throw std::runtime_error(frame.error());
  return write(*frame);
}

std::optional<wire::Frame> read_frame_of_type(TestClient& client, wire::FrameType type,
                                              std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto frame = client.read_frame(left);
    if (!frame) return std::nullopt;
    // Frames of other types are consumed and lost, so wait for types in the order in which they
    // arrive.
    if (frame->type == uint8_t(type)) return frame;
  }
}

}  // namespace tavro::relay::testing
