// Connections that have not proven a key cannot crowd out those that have,
// nor keep new clients from proving theirs: an attacker on many loopback
// addresses holds silent and half-sent connections while honest clients
// connect.

#include "tests/relay/handshake_flood.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

TEST_F(RelayTest, HonestClientsConnectWhileAnAttackerHoldsTheHandshakePool) {
  auto config = base_config();
  // Room for the 22 clients that prove a key and no more: unproven
  // connections must not count against it.
  config.limits.max_clients = 22;
  config.limits.max_unproven = 64;
  config.limits.max_unproven_per_address = 8;
  start(config);
  auto a = client_for(1);
  auto b = client_for(2);

  // 48 sources wanting 8 each: six times what the pool holds. Beside them,
  // connections that finished TLS and the upgrade and sent half an Auth.
  HandshakeFlood flood(relay->port(), 48, 8);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<TestClient>(relay->port(), cert.ca, fmt::format("127.2.0.{}", 1 + i)));
    (void)stalled.back()->upgrade();
    auto auth = wire::encode_auth(wire::Key{}, wire::Signature{});
    ASSERT_TRUE(stalled.back()->write(std::span(auth).first(20)));
  }
  ASSERT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::crowded) >= 100; }))
      << "the flood never filled the pool: " << flood.opened << " opened";

  // Each honest client proves its key within three seconds, inside the
  // handshake deadline, however hard the pool is pressed (on loopback it
  // takes a few milliseconds; the margin is for sanitizer builds).
  constexpr auto stated = 3s;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::vector<std::unique_ptr<TestClient>> honest;
  for (int i = 0; i < 20; ++i) {
    auto started = std::chrono::steady_clock::now();
    honest.push_back(client_for(uint8_t(10 + i)));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_LT(slowest, stated) << std::chrono::duration<double, std::milli>(slowest).count() << " ms";
  EXPECT_EQ(metrics().clients.load(), 22u);

  // Clients proven before the attack kept their connections throughout.
  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(100, 7)));
  EXPECT_TRUE(read_frame_of_type(*b, wire::FrameType::recv));
  EXPECT_GT(flood.ended.load(), 100u);
}

TEST_F(RelayTest, NewConnectionsPerSourceAreRateLimited) {
  auto config = base_config();
  config.limits.accept_rate = 1;
  config.limits.accept_burst = 3;
  start(config);
  std::vector<std::unique_ptr<TestClient>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(connect());
  EXPECT_THROW(connect(), std::exception) << "a fourth connection at once got through TLS";
  EXPECT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::accept_rate) == 1; }));
  // Another source has its own budget.
  EXPECT_NO_THROW(TestClient(relay->port(), cert.ca, "127.3.0.1"));
}

}  // namespace
}  // namespace tavro::relay::testing
