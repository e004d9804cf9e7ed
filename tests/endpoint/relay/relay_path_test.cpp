// Connections through a real tavro-relay on 127.0.0.1: endpoints that are
// given no direct address of each other, a relay that restarts mid-transfer,
// a relay whose certificate the endpoint must not trust, and the direct
// paths beneath relayed connections: whom they are looked for with, what
// each side is told, and what a peer claiming other addresses can make an
// endpoint send there.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "endpoint/nat/path_message.hpp"

#include "tests/endpoint/support.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/relay_test_cert.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tavro::net::testing {
namespace {

// A tavro-relay process, killed when it goes.
struct RelayProcess {
  pid_t pid = -1;
  RelayProcess(const tavro::test::TestCertificate& cert, uint16_t port, uint16_t metrics_port,
               const std::filesystem::path& log) {
    std::vector<std::string> argv = {TAVRO_RELAY_PROGRAM, "--listen", fmt::format("127.0.0.1:{}", port),
                                      "--metrics", fmt::format("127.0.0.1:{}", metrics_port),
                                      "--cert", cert.cert.string(), "--key", cert.key.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

class RelayPathTest : public EndpointTest {
 protected:
  tavro::test::TempDir dir;
  tavro::test::TestCertificate cert = tavro::test::make_test_certificate(dir.path);
  uint16_t port = tavro::test::free_tcp_port();
  uint16_t metrics_port = tavro::test::free_tcp_port();
  // The certificate names "localhost" first, which the relay takes as its name.
  std::string url = fmt::format("https://localhost:{}/", port);
  std::optional<RelayProcess> relay;

  std::mutex status_mutex;
  std::vector<std::string> statuses;

  void start_relay() {
    relay.emplace(cert, port, metrics_port, dir.path / "relay.log");
    ASSERT_GT(relay->pid, 0);
  }

  EndpointConfig relayed_config(uint8_t seed, std::string ca) {
    auto c = loopback_config(seed);
    c.relays = {url};
    c.relay_ca_file = std::move(ca);
    c.relay_client.first_backoff = 50ms;
    c.relay_client.max_backoff = 500ms;
    // On loopback every relayed connection would find its direct path at
    // once; the tests of the relay itself lose every UDP datagram instead,
    // so their packets stay on it (the relay is reached over TCP).
    c.test.faults.drop = 1.0;
    c.direct_paths_with = [](const NodeId&) { return true; };
    c.on_relay_status = [this](const std::string& relay_url, bool up, const std::string& message) {
      std::lock_guard lock(status_mutex);
      statuses.push_back(fmt::format("{} {} {}", relay_url, up ? "up" : "down", message));
    };
    return c;
  }

  // Datagram bytes the relay has forwarded so far; none while its metrics
  // cannot be read.
  std::optional<uint64_t> relay_forwarded() {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), metrics_port}, ec);
    if (ec) return std::nullopt;
    asio::write(s, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::string text;
    asio::read(s, asio::dynamic_buffer(text), ec);
    const std::string name = "\ntavro_relay_bytes_forwarded_total ";
    auto at = text.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(text.substr(at + name.size()));
  }

  // Loopback UDP sockets standing in for hosts a peer names as its own
  // addresses; they count what reaches them.
  struct Victims {
    asio::io_context io;
    std::vector<asio::ip::udp::socket> sockets;
    explicit Victims(size_t n) {
      for (size_t i = 0; i < n; ++i) {
        auto& s = sockets.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        s.non_blocking(true);
      }
    }
    std::vector<asio::ip::udp::endpoint> addresses() const {
      std::vector<asio::ip::udp::endpoint> out;
      for (const auto& s : sockets) out.push_back(s.local_endpoint());
      return out;
    }
    // Datagrams each socket received since the last call.
    std::vector<size_t> received() {
      std::vector<size_t> out;
      std::array<uint8_t, 2048> buf;
      for (auto& s : sockets) {
        size_t n = 0;
        asio::error_code ec;
        while (s.receive(asio::buffer(buf), 0, ec), !ec) ++n;
        out.push_back(n);
      }
      return out;
    }
  };

  // Waits until both relays told the endpoint where they saw it, so the
  // binding answers are in and whatever reaches its socket afterwards (for
  // a minute) is a peer's.
  void settle(Endpoint& e) {
    ASSERT_TRUE(wait_for([&] { return e.relay_connected() && !e.public_addresses().empty(); }, 20s)) << all_statuses();
  }

  std::string all_statuses() {
    std::lock_guard lock(status_mutex);
    std::string out;
    for (const auto& s : statuses) out += s + "\n";
    return out;
  }

  // Only the relay: the direct addresses are withheld.
  static NodeAddress relay_only(const Endpoint& e) {
    auto a = e.address();
    a.direct.clear();
    return a;
  }

  Pair connect_via_relay(Endpoint& client, Endpoint& server) {
    auto target = relay_only(server);
    auto [dialled, accepted] =
        run([&]() -> asio::awaitable<std::pair<NetResult<Connection>, std::optional<Connection>>> {
          auto both = co_await (client.connect(target, test_alpn) && server.accept());
          co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
        }());
    if (!dialled) throw std::runtime_error("connect failed: " + dialled.error().message);
    if (!accepted) throw std::runtime_error("accept returned none");
    return Pair{std::move(*dialled), std::move(*accepted)};
  }

  // Sends `total` counted bytes from a to b on one stream; `midway` runs
  // once half of them have arrived.
  bool transfer(Pair& pair, size_t total, const std::function<void()>& midway = {}) {
    return run([&]() -> asio::awaitable<bool> {
      auto out = co_await pair.client.open_bi();
      if (!out) co_return false;
      auto writer = [&]() -> asio::awaitable<bool> {
        std::vector<uint8_t> buf(64 * 1024);
        for (size_t sent = 0; sent < total; sent += buf.size()) {
          for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>((sent + i) * 7 + 3);
          if (!co_await out->write_all(buf)) co_return false;
        }
        co_return static_cast<bool>(co_await out->finish());
      };
      auto reader = [&]() -> asio::awaitable<bool> {
        auto in = co_await pair.server.accept_bi();
        if (!in) co_return false;
        std::vector<uint8_t> buf(64 * 1024);
        size_t got = 0;
        bool called = false;
        for (;;) {
          auto n = co_await in->read_some(std::span<uint8_t>(buf));
          if (!n) co_return n.error().kind == NetErrorKind::end_of_stream && got == total;
          for (size_t i = 0; i < *n; ++i)
            if (buf[i] != static_cast<uint8_t>((got + i) * 7 + 3)) co_return false;
          got += *n;
          if (!called && midway && got >= total / 2) {
            called = true;
            midway();
          }
        }
      };
      auto both = co_await (writer() && reader());
      co_return std::get<0>(both) && std::get<1>(both);
    }(), 120s);
  }
};

TEST_F(RelayPathTest, EndpointsThatKnowOnlyEachOthersRelayConnectAndMoveData) {
  start_relay();
  auto a = bind_or_die(relayed_config(1, cert.ca.string()));
  auto b = bind_or_die(relayed_config(2, cert.ca.string()));
  ASSERT_TRUE(wait_for([&] { return a.relay_connected() && b.relay_connected(); }, 20s)) << all_statuses();
  EXPECT_EQ(b.address().relay_url, url);

  auto pair = connect_via_relay(a, b);
  EXPECT_TRUE(pair.client.relayed());
  EXPECT_TRUE(pair.server.relayed());
  EXPECT_EQ(pair.server.remote_id(), a.id());
  EXPECT_TRUE(transfer(pair, 8u << 20));
}

TEST_F(RelayPathTest, ARelayedConnectionMovesOntoADirectPathMidTransfer) {
  start_relay();
  auto direct_config = [&](uint8_t seed) {
    auto c = relayed_config(seed, cert.ca.string());
    c.test.faults.drop = 0;
    c.test.every_peer_on_local_network = true;
    return c;
  };
  auto a = bind_or_die(direct_config(1));
  auto b = bind_or_die(direct_config(2));
  ASSERT_TRUE(wait_for([&] { return a.relay_connected() && b.relay_connected(); }, 20s)) << all_statuses();
  auto before = relay_forwarded();
  ASSERT_TRUE(before);

  // The stream starts at once, while the packets may still go through the
  // relay, and carries on across the switch.
  auto pair = connect_via_relay(a, b);
  constexpr size_t total = 64u << 20;
  EXPECT_TRUE(transfer(pair, total));
  EXPECT_TRUE(wait_for([&] { return !pair.client.relayed() && !pair.server.relayed(); }));
  auto after = relay_forwarded();
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, total / 16) << "the relay carried much of the transfer";
}

TEST_F(RelayPathTest, AnEndWhoseDatagramsAreLostKeepsTheConnectionOnTheRelay) {
  start_relay();
  auto open = relayed_config(1, cert.ca.string());
  open.test.faults.drop = 0;
  auto a = bind_or_die(std::move(open));
  auto b = bind_or_die(relayed_config(2, cert.ca.string()));
  ASSERT_TRUE(wait_for([&] { return a.relay_connected() && b.relay_connected(); }, 20s)) << all_statuses();
  auto pair = connect_via_relay(a, b);
  // a's probes reach b, but b's answers and probes are lost.
  EXPECT_TRUE(transfer(pair, 4u << 20));
  run_void(sleep(1500ms));
  EXPECT_TRUE(pair.client.relayed());
  EXPECT_TRUE(pair.server.relayed());
}

TEST_F(RelayPathTest, ARelayRestartedMidTransferLosesNoByte) {
  start_relay();
  auto a = bind_or_die(relayed_config(1, cert.ca.string()));
  auto b = bind_or_die(relayed_config(2, cert.ca.string()));
  ASSERT_TRUE(wait_for([&] { return a.relay_connected() && b.relay_connected(); }, 20s)) << all_statuses();
  auto pair = connect_via_relay(a, b);
  EXPECT_TRUE(transfer(pair, 32u << 20, [&] {
    relay->stop();
    start_relay();
  })) << all_statuses();
  EXPECT_FALSE(pair.client.is_closed());
  EXPECT_NE(all_statuses().find(url + " down"), std::string::npos) << all_statuses();
}

TEST_F(RelayPathTest, ARelayWhoseCertificateIsNotTrustedIsRefused) {
  start_relay();
  tavro::test::TempDir other;
  auto stranger = tavro::test::make_test_certificate(other.path);
  auto a = bind_or_die(relayed_config(1, stranger.ca.string()));
  ASSERT_TRUE(wait_for([&] { return all_statuses().find("certificate not trusted") != std::string::npos; }, 20s))
      << all_statuses();
  EXPECT_FALSE(a.relay_connected());
  EXPECT_FALSE(a.address().relay_url);
}

TEST_F(RelayPathTest, ADeviceBehindAnUnreachableRelayFailsNamingTheRelay) {
  // No relay runs on the port: the connection is refused.
  auto a = bind_or_die(relayed_config(1, cert.ca.string()));
  auto b = bind_or_die(loopback_config(2));
  NodeAddress target{b.id(), {}, url};
  auto dialled = run(a.connect(target, test_alpn), 60s);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind, NetErrorKind::unreachable);
  EXPECT_NE(dialled.error().message.find("via relay " + url), std::string::npos) << dialled.error().message;
}

TEST_F(RelayPathTest, ABadCaFileFailsTheBind) {
  std::filesystem::path empty = dir.path / "empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  auto e = Endpoint::bind(relayed_config(1, empty.string()));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, NetErrorKind::invalid_argument);
  EXPECT_NE(e.error().message.find("cannot use relay CA file"), std::string::npos) << e.error().message;
}

TEST_F(RelayPathTest, AStrangerLearnsNoAddressAndCannotAimProbesAnywhere) {
  start_relay();
  Victims victims(max_path_candidates);
  // The device trusts no one; the stranger is even taken to be on its
  // network, where private addresses would be told.
  auto own = relayed_config(1, cert.ca.string());
  own.test.faults.drop = 0;
  own.test.every_peer_on_local_network = true;
  own.direct_paths_with = [](const NodeId&) { return false; };
  auto a = bind_or_die(std::move(own));
  // The stranger probes whatever it is told, and claims the victims'
  // addresses as its own.
  auto stranger = relayed_config(2, cert.ca.string());
  stranger.test.faults.drop = 0;
  stranger.test.every_peer_on_local_network = true;
  stranger.test.told_candidates = victims.addresses();
  auto b = bind_or_die(std::move(stranger));
  settle(a);
  settle(b);
  auto a_heard = a.socket_datagrams_received();

  auto pair = connect_via_relay(b, a);
  EXPECT_TRUE(transfer(pair, 1u << 20));
  run_void(sleep(3000ms));
  for (auto n : victims.received()) EXPECT_EQ(n, 0u) << "a probe went to a claimed address";
  // The stranger was told no address of the device: nothing of its probes reached it.
  EXPECT_EQ(a.socket_datagrams_received(), a_heard);
  EXPECT_TRUE(pair.client.relayed());
  EXPECT_TRUE(pair.server.relayed());
}

TEST_F(RelayPathTest, ATrustedPeerOffTheLocalNetworkIsNeitherToldNorProbedAtLocalAddresses) {
  start_relay();
  // Every address on loopback is a local one. a does not see b on its
  // network; b would tell and probe any address.
  auto off_network = relayed_config(1, cert.ca.string());
  off_network.test.faults.drop = 0;
  auto a = bind_or_die(std::move(off_network));
  auto willing = relayed_config(2, cert.ca.string());
  willing.test.faults.drop = 0;
  willing.test.every_peer_on_local_network = true;
  auto b = bind_or_die(std::move(willing));
  settle(a);
  settle(b);
  auto a_heard = a.socket_datagrams_received();
  auto b_heard = b.socket_datagrams_received();

  auto pair = connect_via_relay(b, a);
  EXPECT_TRUE(transfer(pair, 1u << 20));
  run_void(sleep(3000ms));
  // b was told nothing to probe, and a probed none of b's loopback addresses.
  EXPECT_EQ(a.socket_datagrams_received(), a_heard);
  EXPECT_EQ(b.socket_datagrams_received(), b_heard);
  EXPECT_TRUE(pair.client.relayed());
  EXPECT_TRUE(pair.server.relayed());
}

TEST_F(RelayPathTest, ProbesAtClaimedAddressesKeepToOneBudgetOverEveryPeer) {
  start_relay();
  Victims victims(max_path_candidates);
  auto own = relayed_config(1, cert.ca.string());
  own.test.faults.drop = 0;
  own.test.every_peer_on_local_network = true;
  auto a = bind_or_die(std::move(own));
  // Trusted peers that each claim the victims' addresses and answer none
  // of the device's probes, so it never stops probing.
  std::vector<Endpoint> liars;
  for (uint8_t seed = 2; seed < 5; ++seed) {
    auto c = relayed_config(seed, cert.ca.string());
    c.test.every_peer_on_local_network = true;
    c.test.told_candidates = victims.addresses();
    liars.push_back(bind_or_die(std::move(c)));
  }
  settle(a);
  for (auto& liar : liars) ASSERT_TRUE(wait_for([&] { return liar.relay_connected(); }, 20s)) << all_statuses();

  victims.received();
  auto start = std::chrono::steady_clock::now();
  std::vector<Pair> pairs;
  for (auto& liar : liars) pairs.push_back(connect_via_relay(liar, a));
  run_void(sleep(4000ms));
  auto got = victims.received();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  size_t total = 0;
  for (auto n : got) {
    EXPECT_GT(n, 0u) << "a claimed address of a trusted peer is probed all the same";
    total += n;
  }
  // 16 at once and 16 a second, for all peers together; the peers alone
  // would make it well over 100 in this time.
  EXPECT_LE(static_cast<double>(total), 16 + 16 * elapsed.count() + 1)
      << total << " probes over " << elapsed.count() << " s";
}

TEST_F(RelayPathTest, ADirectPathFollowsTrustGainedAndLostOnTheSameConnection) {
  start_relay();
  std::atomic<bool> trusted{false};
  auto config = [&](uint8_t seed) {
    auto c = relayed_config(seed, cert.ca.string());
    c.test.faults.drop = 0;
    c.test.every_peer_on_local_network = true;
    c.direct_paths_with = [&trusted](const NodeId&) { return trusted.load(); };
    return c;
  };
  auto a = bind_or_die(config(1));
  auto b = bind_or_die(config(2));
  ASSERT_TRUE(wait_for([&] { return a.relay_connected() && b.relay_connected(); }, 20s)) << all_statuses();
  // As while pairing: still strangers.
  auto pair = connect_via_relay(a, b);
  run_void(sleep(1500ms));
  EXPECT_TRUE(pair.client.relayed());
  EXPECT_TRUE(pair.server.relayed());
  // Paired now, on this very connection.
  trusted = true;
  EXPECT_TRUE(wait_for([&] { return !pair.client.relayed() && !pair.server.relayed(); }));
  // Unpaired.
  trusted = false;
  EXPECT_TRUE(wait_for([&] { return pair.client.relayed() && pair.server.relayed(); }));
  EXPECT_TRUE(transfer(pair, 1u << 20));
}

}  // namespace
}  // namespace tavro::net::testing
