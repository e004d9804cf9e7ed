// Who may connect to whom: the client must reach the key it dialled, the
// server must get a client key, and the ALPN must match.

#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

struct IdentityCase {
  const char* name;
  bool dial_wrong_id;
  bool client_presents_key;
  const char* alpn;
  bool connects;
  const char* error_contains;
};

class IdentityTest : public EndpointTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, ConnectsOnlyWithTheRightKeysAndAlpn) {
  const auto& tc = GetParam();
  auto server = bind_or_die(loopback_config(1));
  auto client_config = loopback_config(2);
  client_config.test.client_presents_no_key = !tc.client_presents_key;
  auto client = bind_or_die(client_config);

  NodeAddress target = server.address();
  if (tc.dial_wrong_id) target.id = id_of_seed(9);

  auto [dialled, accepted] = run([&]() -> asio::awaitable<std::pair<NetResult<Connection>, std::optional<Connection>>> {
    // The server side gets a second to hand over a connection; a refused one
    // must never reach it.
    asio::steady_timer limit(co_await asio::this_coro::executor, 1500ms);
    auto both = co_await (client.connect(target, tc.alpn) &&
                          (server.accept() || limit.async_wait(asio::use_awaitable)));
    std::optional<Connection> accepted;
    if (auto* c = std::get_if<0>(&std::get<1>(both))) accepted = std::move(*c);
    co_return std::pair(std::move(std::get<0>(both)), std::move(accepted));
  }());

  if (tc.connects) {
    ASSERT_TRUE(dialled) << dialled.error().message;
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(dialled->remote_id(), server.id());
    EXPECT_EQ(accepted->remote_id(), client.id());
    EXPECT_EQ(dialled->alpn(), test_alpn);
    return;
  }
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error().message.find(tc.error_contains), std::string::npos) << dialled.error().message;
  EXPECT_FALSE(accepted.has_value());
  // Nothing half-open stays behind on either side.
  EXPECT_TRUE(wait_for([&] { return client.connection_count() == 0 && server.connection_count() == 0; }))
      << client.connection_count() << " / " << server.connection_count();
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityTest,
    ::testing::Values(IdentityCase{"right_key", false, true, test_alpn, true, ""},
                      IdentityCase{"wrong_expected_id", true, true, test_alpn, false, "not the id that was dialled"},
                      IdentityCase{"client_without_key", false, false, test_alpn, false, "refused the handshake"},
                      IdentityCase{"wrong_alpn", false, true, "other/1", false, "refused the handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointTest, ReportsItsIdAndBoundAddress) {
  auto e = bind_or_die(loopback_config(3));
  EXPECT_EQ(e.id(), id_of_seed(3));
  auto a = e.address();
  EXPECT_EQ(a.id, e.id());
  ASSERT_EQ(a.direct.size(), 1u);
  EXPECT_EQ(a.direct[0].address().to_string(), "127.0.0.1");
  EXPECT_NE(a.direct[0].port(), 0);
  EXPECT_FALSE(e.relay_connected());
}

TEST_F(EndpointTest, BindFailsWithTheReasonWhenThePortIsTaken) {
  auto first = bind_or_die(loopback_config(3));
  auto config = loopback_config(4);
  config.port = first.port();
  auto second = Endpoint::bind(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, NetErrorKind::io_error);
  EXPECT_NE(second.error().message.find("cannot bind UDP 127.0.0.1:"), std::string::npos) << second.error().message;
}

TEST_F(EndpointTest, AcceptReturnsNoneOnceClosed) {
  auto e = bind_or_die(loopback_config(1));
  auto waiting = run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    e.close();
    co_return true;
  }() && e.accept());
  EXPECT_FALSE(std::get<1>(waiting).has_value());
  auto after = run(e.accept());
  EXPECT_FALSE(after.has_value());
}

}  // namespace
}  // namespace tavro::net::testing
