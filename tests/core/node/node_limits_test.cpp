// Devices that are not paired attack a node with raw frames and connections
// from throw-away keys on 127.0.0.2; the node's memory stays bounded and its
// paired device's texts still arrive.

#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <sodium.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <system_error>
#include <thread>

#include "core/content/content.hpp"
#include "core/pairing/pairing.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/core/node/pair_flood_frame.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro {
namespace {

using test::NodeTest;
using test::wait_for;

// This process's resident memory in bytes.
std::size_t resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.WorkingSetSize;
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Whether a socket bound to 127.0.0.2 sends from there. wine binds it but
// sends from 127.0.0.1, where the attackers below would share the paired
// device's address and its path checks.
bool second_loopback_address_is_real() {
  try {
    asio::io_context io;
    asio::ip::udp::socket to(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket from(io, {asio::ip::make_address("127.0.0.2"), 0});
    const char byte = 'x';
    from.send_to(asio::buffer(&byte, 1), to.local_endpoint());
    for (int i = 0; i < 200 && to.available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (to.available() == 0) return false;
    char got = 0;
    asio::ip::udp::endpoint sender;
    to.receive_from(asio::buffer(&got, 1), sender);
    return sender.address() == from.local_endpoint().address();
  } catch (const std::system_error&) {
    return false;
  }
}

// A device nobody paired: a fresh key on its own loopback address.
net::Endpoint throw_away_endpoint(std::string alpn = std::string(tavro_alpn)) {
  net::EndpointConfig config;
  randombytes_buf(config.secret_key.data(), config.secret_key.size());
  config.alpns = {std::move(alpn)};
  config.bind_address = asio::ip::make_address("127.0.0.2");
  config.local_discovery = false;
  config.handshake_timeout = std::chrono::seconds(3);
  auto endpoint = net::Endpoint::bind(std::move(config));
  if (!endpoint) throw std::runtime_error(endpoint.error().message);
  return std::move(*endpoint);
}

std::vector<std::uint8_t> bytes_of(std::initializer_list<std::uint8_t> list) { return list; }

struct LimitsTest : NodeTest {
  test::TestNode* a = nullptr;
  test::TestNode* b = nullptr;

  void SetUp() override {
    static const bool real = second_loopback_address_is_real();
    if (!real) GTEST_SKIP() << "this system does not send from 127.0.0.2";
    NodeTest::SetUp();
  }

  void pair_two(std::function<void(NodeConfig&)> adjust = {}) {
    a = &make_node("A", std::move(adjust));
    b = &make_node("B");
    auto code = run(make_code(a->node, a->pending_secrets)).value();
    ASSERT_TRUE(run(pair(b->node, code.code)));
  }

  // B's text reaches A while the attack goes on.
  void expect_text_arrives(const std::string& text) {
    auto sent = run(send_text(b->node, a->id().to_string(), text, false));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(wait_for([&] {
      for (const auto& e : a->all_of<CoreEvent::ContentReceived>())
        if (e.text == text) return true;
      return false;
    }));
  }

  net::Connection attach(net::Endpoint& attacker) {
    auto connection = run(attacker.connect(to_net(a->node->address()), std::string(tavro_alpn)));
    if (!connection) throw std::runtime_error(connection.error().message);
    return std::move(*connection);
  }
};

TEST_F(LimitsTest, FramesThatAnnounceTheLimitAndStopHoldOnlyTheBudget) {
  pair_two();
  [[maybe_unused]] const std::size_t before = resident_bytes();
  // Six devices, 128 streams each, every one announcing 2 MiB and sending
  // nothing more.
  std::vector<net::Endpoint> attackers;
  std::vector<net::Connection> connections;
  std::vector<net::Stream> streams;
  for (int i = 0; i < 6; ++i) {
    attackers.push_back(throw_away_endpoint());
    connections.push_back(attach(attackers.back()));
    for (int s = 0; s < 128; ++s) {
      auto stream = run(connections.back().open_bi());
      ASSERT_TRUE(stream) << stream.error().message;
      ASSERT_TRUE(run(stream->write_all(bytes_of({0x00, 0x20, 0x00, 0x00}))));
      streams.push_back(std::move(*stream));
    }
  }
  const RequestLimits limits;
  // Each device fills its share; the rest of its streams are refused.
  ASSERT_TRUE(wait_for([&] { return a->node->request_budget().node_used() >= limits.unpaired; }));
  EXPECT_LE(a->node->request_budget().node_used(), limits.unpaired);
  expect_text_arrives("during the header flood");
#if !defined(TAVRO_SANITIZED)
  // A sanitizer's shadow and quarantine memory grows with what the process
  // touched, so only a plain build's resident size says what was held.
  EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), std::size_t{256} << 20);
#endif

  // A refused stream was told so (the last ones opened are the refused
  // ones; the first wait for the rest of their frame).
  std::array<std::uint8_t, 6> answer{};
  bool refused = false;
  for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
    if (run(it->read_exact(std::span<std::uint8_t>(answer))) &&
        answer == std::array<std::uint8_t, 6>{0, 0, 0, 2, 4, 7}) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);

  // Gone devices give their share back.
  streams.clear();
  connections.clear();
  EXPECT_TRUE(wait_for([&] { return a->node->request_budget().node_used() == 0; }));
}

TEST_F(LimitsTest, PairFramesFullOfDistinctAddressesDecodeInLinearTime) {
  pair_two();
  auto frame = test::pair_frame_full_of_addresses(a->id().bytes);
  ASSERT_TRUE(frame) << frame.error().text();

  auto attacker = throw_away_endpoint();
  auto connection = attach(attacker);
  std::vector<net::Stream> streams;
  for (int i = 0; i < 2; ++i) {
    auto stream = run(connection.open_bi());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run(stream->write_all(*frame)));
    ASSERT_TRUE(run(stream->finish()));
    streams.push_back(std::move(*stream));
  }
  expect_text_arrives("during the address flood");
  for (auto& stream : streams) {
    auto answer = run(stream.read_exact(6));
    ASSERT_TRUE(answer) << answer.error().message;
    // Decoded whole and refused for its secret.
    EXPECT_EQ(*answer, bytes_of({0, 0, 0, 2, 4, 1}));
  }
}

TEST_F(LimitsTest, AConnectionFloodLeavesRoomForPairingAndPairedDevices) {
  pair_two([](NodeConfig& config) { config.unpaired_idle_limit = std::chrono::minutes(10); });
  const std::size_t per_address = net::EndpointConfig{}.max_connections_per_address;
  std::vector<net::Endpoint> attackers;
  for (std::size_t i = 0; i < per_address + 8; ++i) attackers.push_back(throw_away_endpoint());
  const net::NodeAddress target = to_net(a->node->address());
  auto attempt = [&target](net::Endpoint& attacker) -> asio::awaitable<std::optional<net::Connection>> {
    auto connection = co_await attacker.connect(target, std::string(tavro_alpn));
    if (!connection) co_return std::nullopt;
    co_return std::move(*connection);
  };
  std::vector<std::future<std::optional<net::Connection>>> attempts;
  for (auto& attacker : attackers) attempts.push_back(start_task(attempt(attacker)));
  std::vector<net::Connection> held;
  for (auto& f : attempts) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    if (auto connection = f.get()) held.push_back(std::move(*connection));
  }
  // One address gets no more than its share.
  EXPECT_EQ(held.size(), per_address);

  // A new device still pairs, and the paired one still sends.
  auto& c = make_node("C");
  auto code = run(make_code(a->node, a->pending_secrets)).value();
  auto paired = run(pair(c.node, code.code));
  EXPECT_TRUE(paired) << paired.error().text();
  expect_text_arrives("during the connection flood");
}

TEST_F(LimitsTest, AnUnpairedConnectionWithoutRequestsIsClosed) {
  pair_two([](NodeConfig& config) { config.unpaired_idle_limit = std::chrono::milliseconds(300); });
  auto attacker = throw_away_endpoint();
  auto connection = attach(attacker);
  EXPECT_TRUE(wait_for([&] { return connection.is_closed(); }));
  EXPECT_TRUE(wait_for([&] { return a->node->unpaired_connection_count() == 0; }));
  // The paired device's connection, unpaired when it came, is not counted
  // nor closed.
  expect_text_arrives("after the idle one left");
}

TEST_F(LimitsTest, AFailedIncomingHandshakeIsLogged) {
  test::LogCapture log;
  pair_two();
  auto attacker = throw_away_endpoint("other/1");
  auto connection = run(attacker.connect(to_net(a->node->address()), "other/1"));
  EXPECT_FALSE(connection);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& line : log.lines())
      if (line.starts_with("debug incoming connection failed: ")) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tavro
