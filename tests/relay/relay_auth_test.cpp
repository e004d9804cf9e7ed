// Who may hold a key on the relay: only a client that signed this relay's
// fresh challenge with that key, on the allow-list when there is one; and
// the newest such connection.

#include <fstream>

#include "endpoint/node_address.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// One way to fail authentication, with the refusal text the client must read and the close reason
// the relay must count for it.
struct BadAuth {
  const char* name;
  // Sends something other than a good Auth for the nonce given.
  std::function<void(TestClient&, const wire::Nonce&)> send;
  const char* refusal;
  CloseReason counted;
};

class RelayAuthTest : public RelayTest, public ::testing::WithParamInterface<BadAuth> {};

// Runs once for each row of the table, with a fresh relay each time, so the counter for the
// expected reason must be exactly 1.
TEST_P(RelayAuthTest, RefusedAndClosed) {
  const auto& tc = GetParam();
  auto config = base_config();
  // The allowed key is seed 1's; the cases that are not about the allow-list
  // sign with it.
  auto allow = dir.path / "allow";
  // The comment line and the blank line stand before the key, so the relay must skip both to find
  // it. That client_for(1) succeeds at the end shows that the key was read.
  std::ofstream(allow) << "# devices of this relay\n\n" << net::to_hex(key_of_seed(seed_of(1))) << "\n";
  config.allow = allow;
  start(config);

  auto client = connect();
  // The upgrade comes first because its answer carries the nonce, which most rows need for their
  // signature.
  auto nonce = client->upgrade();
  tc.send(*client, nonce);
  auto answer = client->read_frame();
  EXPECT_EQ(refusal_of(answer), tc.refusal);
  EXPECT_TRUE(client->read_to_end()) << "the relay keeps the connection open";
  EXPECT_EQ(metrics().closed_by(tc.counted), 1u);
  // A refused connection must not be counted as a client, even when it named an allowed key.
  EXPECT_EQ(metrics().clients.load(), 0u);

  // A client of the key that was tried does not get packets meant for it.
  auto sender = client_for(1);
  // Seed 1 is both sender and destination, so one client is enough to show that the relay still
  // authenticates and forwards after the refusal.
  sender->send_to(key_of_seed(seed_of(1)), datagram(10, 1));  // to itself: the relay is alive
  EXPECT_TRUE(read_frame_of_type(*sender, wire::FrameType::recv));
}

// Gives a correct Auth for the seed, name and nonce passed in; the rows then spoil one input or
// one field of it.
wire::AuthPayload signed_by(uint8_t seed, std::string_view name, const wire::Nonce& nonce) {
  return wire::sign_auth(seed_of(seed), name, nonce);
}

// Rows that expect "authentication failed" use or claim seed 1's key where they name one, so the
// allow-list cannot be what refuses them. The row for a key not allowed does the reverse: seed 2
// signs everything correctly and fails on the list alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayAuthTest,
    ::testing::Values(
        BadAuth{"damaged_signature",
                [](TestClient& c, const wire::Nonce& n) {
                  auto a = signed_by(1, "localhost", n);
                  // One flipped bit is enough; the key, name and nonce are all still right.
                  a.signature[0] ^= 0x80;
                  c.write(wire::encode_auth(a.key, a.signature));
                },
                "authentication failed", CloseReason::bad_auth},
        BadAuth{"signed_for_another_relay",
                [](TestClient& c, const wire::Nonce& n) {
                  // The relay's name is part of what is signed, so an Auth made for one relay
                  // cannot be used at another.
                  auto a = signed_by(1, "relay.example.com", n);
                  c.write(wire::encode_auth(a.key, a.signature));
                },
                "authentication failed", CloseReason::bad_auth},
        BadAuth{"signed_an_old_nonce",
                [](TestClient& c, const wire::Nonce& n) {
                  auto old = n;
                  // Signs a nonce one bit away from the one this connection was given, which
                  // stands for any signature made for an earlier challenge.
                  old[0] ^= 1;
                  auto a = signed_by(1, "localhost", old);
                  c.write(wire::encode_auth(a.key, a.signature));
                },
                "authentication failed", CloseReason::bad_auth},
        BadAuth{"someone_elses_key",
                [](TestClient& c, const wire::Nonce& n) {
                  auto a = signed_by(2, "localhost", n);
                  // Seed 2 signs, but the frame claims seed 1's key. That key is on the
                  // allow-list, so nothing but the signature check can catch the swap.
                  a.key = key_of_seed(seed_of(1));
                  c.write(wire::encode_auth(a.key, a.signature));
                },
                "authentication failed", CloseReason::bad_auth},
        BadAuth{"short_auth",
                [](TestClient& c, const wire::Nonce&) {
                  c.write(wire::encode_frame(wire::FrameType::auth, std::vector<uint8_t>(95, 1)));
                },
                "authentication failed", CloseReason::bad_auth},
        BadAuth{"key_not_allowed",
                [](TestClient& c, const wire::Nonce& n) {
                  auto a = signed_by(2, "localhost", n);
                  c.write(wire::encode_auth(a.key, a.signature));
                },
                "key not allowed on this relay", CloseReason::not_allowed},
        BadAuth{"send_before_auth",
                [](TestClient& c, const wire::Nonce&) { c.send_to(key_of_seed(seed_of(1)), datagram(5, 5)); },
                "expected auth", CloseReason::protocol_error},
        BadAuth{"unknown_type_before_auth",
                [](TestClient& c, const wire::Nonce&) {
                  c.write(std::vector<uint8_t>{0x7F, 0, 0, 0, 0});
                },
                "expected auth", CloseReason::protocol_error}),
    [](const auto& info) { return std::string(info.param.name); });

// Two connections prove the same key in turn, and the relay must move the key to the later one.
TEST_F(RelayTest, NewestConnectionForAKeyWins) {
  start();
  auto first = client_for(2);
  auto second = client_for(2);
  // Waiting for the refusal on the first connection also makes sure the replacement has happened
  // before the client count is read.
  EXPECT_EQ(refusal_of(first->read_frame()), "replaced by a newer connection");
  EXPECT_TRUE(first->read_to_end());
  EXPECT_EQ(metrics().clients.load(), 1u);

  auto sender = client_for(1);
  ASSERT_TRUE(sender->send_to(key_of_seed(seed_of(2)), datagram(100, 7)));
  // The packet must arrive on the second connection, which shows that the key now leads there and
  // that closing the first did not remove it.
  auto got = read_frame_of_type(*second, wire::FrameType::recv);
  ASSERT_TRUE(got);
  EXPECT_EQ(wire::parse_recv(got->payload)->datagram.size(), 100u);
  EXPECT_EQ(metrics().closed_by(CloseReason::replaced), 1u);
}

// Key exchange only over the cheap groups: a client offering only a slow
// one cannot make each handshake cost the relay many times its own cost.
TEST_F(RelayTest, TlsOffersOnlyX25519AndP256) {
  start();
  const std::string tls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-";
  EXPECT_NO_THROW(TestClient(relay->port(), cert.ca, "127.0.0.1", tls13 + "X25519"));
  EXPECT_NO_THROW(TestClient(relay->port(), cert.ca, "127.0.0.1", tls13 + "SECP256R1"));
  // (GnuTLS offers no FFDHE group in TLS 1.3 at all.)
  for (const char* slow : {"SECP521R1", "SECP384R1", "X448"}) {
    try {
      TestClient refused(relay->port(), cert.ca, "127.0.0.1", tls13 + slow);
      ADD_FAILURE() << slow << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("TLS handshake with the relay")) << slow << ": " << e.what();
    }
  }
  EXPECT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::tls_failed) == 3; }));
}

// Covers a connection that finishes TLS and then says nothing; without a deadline it would hold
// its place for as long as it liked.
TEST_F(RelayTest, HandshakeDeadlineClosesASilentConnection) {
  auto config = base_config();
  config.limits.handshake_timeout = 300ms;
  start(config);
  auto idle = connect();  // TLS done, but no upgrade and no Auth
  EXPECT_TRUE(idle->read_to_end());
  EXPECT_EQ(metrics().closed_by(CloseReason::handshake_timeout), 1u);
  // Polled because the relay runs on its own thread and may lower the count a moment after the
  // client sees the close.
  EXPECT_TRUE(wait_for([&] { return metrics().connections.load() == 0; }));
}

TEST_F(RelayTest, IdleClientIsClosedButPingsKeepItAlive) {
  auto config = base_config();
  config.limits.idle_timeout = 600ms;
  start(config);
  auto pinging = client_for(1);
  auto silent = client_for(2);
  // Eight rounds of 150 ms take at least 1.2 s, twice the idle timeout, while the gap between
  // pings stays well below 600 ms. One client therefore outlives the limit and the other passes
  // it.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pinging->write(wire::encode_ping({1, 2, 3, 4, 5, 6, 7, uint8_t(i)})));
    auto pong = read_frame_of_type(*pinging, wire::FrameType::pong);
    ASSERT_TRUE(pong);
    // The round number is the last byte of the ping, so a pong left over from an earlier round
    // would be noticed.
    EXPECT_EQ(pong->payload.back(), i);
    std::this_thread::sleep_for(150ms);
  }
  // Nothing was read from this client during the loop, so the refusal sent earlier is still
  // waiting in its socket.
  EXPECT_EQ(refusal_of(silent->read_frame()), "idle for too long");
  EXPECT_FALSE(pinging->closed());
  EXPECT_EQ(metrics().clients.load(), 1u);
}

}  // namespace
}  // namespace tavro::relay::testing
