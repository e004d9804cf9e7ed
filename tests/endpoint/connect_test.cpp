// Dialling over several candidate paths, and how idle connections end or live.

#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

// A bound UDP port that never answers: packets to it vanish without an ICMP
// error, like a path that is down.
struct DeadAddress {
  // Declared before the socket because members are initialised in order and the socket needs this
  // context's executor. Nothing runs it: the kernel queues what arrives on the bound port, and no
  // handler reads it.
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, so several of these can exist at once, each with its
  // own address.
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::udp::endpoint address() const { return socket.local_endpoint(); }
};

class ConnectTest : public EndpointTest {};

TEST_F(ConnectTest, RacesCandidatesAndKeepsTheLiveOne) {
  auto server = bind_or_die(loopback_config(1));
  auto client_config = loopback_config(2);
  client_config.handshake_timeout = 10s;
  auto client = bind_or_die(client_config);
  DeadAddress dead1, dead2;
  NodeAddress target{server.id(), {dead1.address(), dead2.address(), server.address().direct[0]}, std::nullopt};

  auto started = std::chrono::steady_clock::now();
  auto [dialled, accepted] = run([&]() -> asio::awaitable<std::pair<NetResult<Connection>, std::optional<Connection>>> {
    auto both = co_await (client.connect(target, test_alpn) && server.accept());
    co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
  }());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(dialled) << dialled.error().message;
  EXPECT_EQ(dialled->remote_id(), server.id());
  // Far below the 10 s the dead paths would need to time out: the live path
  // started after two staggers and won.
  EXPECT_LT(took, 5s);
  // The losing attempts are closed, not left behind.
  EXPECT_TRUE(wait_for([&] { return client.connection_count() == 1; }, 15s)) << client.connection_count();
}

TEST_F(ConnectTest, FailsWithEveryAddressTriedWhenNoneIsAlive) {
  auto config = loopback_config(2);
  config.handshake_timeout = 1s;
  auto client = bind_or_die(config);
  DeadAddress dead1, dead2, dead3;
  NodeAddress target{id_of_seed(1), {dead1.address(), dead2.address(), dead3.address()}, std::nullopt};
  auto result = run(client.connect(target, test_alpn));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NetErrorKind::unreachable);
  const auto& text = result.error().message;
  EXPECT_NE(text.find("could not reach " + to_hex(target.id)), std::string::npos) << text;
  for (const auto& a : target.direct) EXPECT_NE(text.find(to_string(a) + " (handshake timed out)"), std::string::npos) << text;
  EXPECT_TRUE(wait_for([&] { return client.connection_count() == 0; }));
}

TEST_F(ConnectTest, FailsAtOnceWithoutAnyAddress) {
  auto client = bind_or_die(loopback_config(2));
  auto result = run(client.connect(NodeAddress{id_of_seed(1), {}, std::nullopt}, test_alpn));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NetErrorKind::unreachable);
  EXPECT_NE(result.error().message.find("no address is known"), std::string::npos);
}

struct IdleCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  bool keep_alive;
};

class IdleTest : public EndpointTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, KeepAliveDecidesWhetherAnIdleConnectionSurvives) {
  auto server_config = loopback_config(1);
  auto client_config = loopback_config(2);
  // The list holds pointers so that the changes land on the two configs themselves. Both ends get
  // the same settings.
  for (auto* c : {&server_config, &client_config}) {
    c->idle_timeout = 1s;
    c->keep_alive = GetParam().keep_alive;
  }
  auto server = bind_or_die(server_config);
  auto client = bind_or_die(client_config);
  auto [c, s] = connect_pair(client, server);
  if (!GetParam().keep_alive) {
    // Each end has to notice the silence, hence the check on both. The 10 s is a ceiling for slow
    // machines, ten times the idle timeout.
    ASSERT_TRUE(wait_for([&] { return c.is_closed() && s.is_closed(); }, 10s));
    ASSERT_TRUE(c.close_error());
    EXPECT_EQ(c.close_error()->kind, NetErrorKind::timed_out);
    return;
  }
  // Three times the 1 s idle timeout with no application traffic, so only keep-alives can account
  // for a connection that is still open.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(c.is_closed());
  EXPECT_FALSE(s.is_closed());
  // Still usable after three idle timeouts.
  auto echoed = run([&]() -> asio::awaitable<NetResult<std::vector<uint8_t>>> {
    // One coroutine drives both ends in turn: the client writes and finishes, then the server
    // takes the stream and reads exactly three bytes. A failure to open or accept is returned as
    // the error, which the assertion below prints.
    auto out = co_await c.open_bi();
    if (!out) co_return std::unexpected(out.error());
    std::vector<uint8_t> ping{1, 2, 3};
    co_await out->write_all(ping);
    co_await out->finish();
    auto in = co_await s.accept_bi();
    if (!in) co_return std::unexpected(in.error());
    co_return co_await in->read_exact(3);
  }());
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Table, IdleTest,
                         ::testing::Values(IdleCase{"without_keep_alive", false}, IdleCase{"with_keep_alive", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::net::testing
