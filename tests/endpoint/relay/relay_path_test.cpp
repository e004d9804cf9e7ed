// Connections through a real tavro-relay on 127.0.0.1: endpoints that are
// given no direct address of each other, a relay that restarts mid-transfer,
// and a relay whose certificate the endpoint must not trust.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <mutex>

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

}  // namespace
}  // namespace tavro::net::testing
