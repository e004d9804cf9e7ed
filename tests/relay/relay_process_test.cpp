// The tavro-relay program itself: it starts from its flags, forwards, and on
// SIGTERM tells its clients and exits cleanly; its lookup records outlive it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>

#include "core/lookup/address_record.hpp"
#include "endpoint/node_address.hpp"
#include "tests/relay/relay_fixture.hpp"
#include "tests/support/free_port.hpp"

// POSIX leaves it to the program to declare this; passing it on gives the relay the environment of
// the test.
extern char** environ;

namespace tavro::relay::testing {
namespace {

struct RelayProcess {
  pid_t pid = -1;
  // Its standard output goes to `output` when given.
  explicit RelayProcess(std::vector<std::string> args, const std::filesystem::path& output = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status, or none if it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~RelayProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(RelayProcess, ForwardsAndDrainsOnSigterm) {
  tavro::test::TempDir dir;
  auto cert = tavro::test::make_test_certificate(dir.path);
  auto allow = dir.path / "allow";
  std::ofstream(allow) << net::to_hex(key_of_seed(seed_of(1))) << "\n" << net::to_hex(key_of_seed(seed_of(2))) << "\n";
  auto port = tavro::test::free_tcp_port();
  RelayProcess relay({TAVRO_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
                      cert.cert.string(), "--key", cert.key.string(), "--allow", allow.string()});
  ASSERT_GT(relay.pid, 0);

  std::unique_ptr<TestClient> a;
  ASSERT_TRUE(wait_for([&] {
    try {
      a = std::make_unique<TestClient>(port, cert.ca);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  auto welcome = a->authenticate(seed_of(1));  // the certificate's first DNS name is "localhost"
  ASSERT_TRUE(welcome && welcome->type == uint8_t(wire::FrameType::welcome));
  TestClient b(port, cert.ca);
  ASSERT_TRUE(b.authenticate(seed_of(2)));
  TestClient stranger(port, cert.ca);
  EXPECT_EQ(refusal_of(stranger.authenticate(seed_of(3))), "key not allowed on this relay");

  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(1200, 9)));
  auto got = read_frame_of_type(b, wire::FrameType::recv);
  ASSERT_TRUE(got);
  EXPECT_EQ(wire::parse_recv(got->payload)->key, key_of_seed(seed_of(1)));

  ASSERT_EQ(kill(relay.pid, SIGTERM), 0);
  EXPECT_EQ(refusal_of(read_frame_of_type(*a, wire::FrameType::refused)), "relay shutting down");
  EXPECT_EQ(refusal_of(read_frame_of_type(b, wire::FrameType::refused)), "relay shutting down");
  a.reset();  // both clients go, so the relay need not wait out their deadline
  b.read_to_end(1s);
  EXPECT_EQ(relay.wait(20s), 0);
}

// Connects once the program listens; the whole answer to `request`.
std::string exchange_when_up(uint16_t port, const std::filesystem::path& ca, const std::string& request) {
  std::optional<std::string> answer;
  EXPECT_TRUE(wait_for([&] {
    try {
      TestClient client(port, ca);
      client.write(request);
      // This relies on the relay closing after its answer. If it stays open past the limit, the
      // answer is none, and the attempt is not repeated.
      answer = client.read_to_end();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  // An empty string makes the caller's check of the status line fail.
  return answer.value_or("");
}

TEST(RelayProcess, LookupRecordsSurviveARestart) {
  tavro::test::TempDir dir;
  auto cert = tavro::test::make_test_certificate(dir.path);
  auto store = dir.path / "lookup.sqlite";
  AddressRecord record;
  auto key = key_of_seed(seed_of(1));
  std::copy(key.begin(), key.end(), record.addr.id.bytes.begin());
  record.addr.addrs.push_back({TransportAddress::Relay{"https://relay.example.org/"}});
  record.seq = 1;
  record.time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto bytes = sign_record(record, seed_of(1)).value();
  std::string body(bytes.begin(), bytes.end());
  auto run = [&](uint16_t port) {
    return RelayProcess({TAVRO_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
                         cert.cert.string(), "--key", cert.key.string(), "--lookup", store.string()});
  };
  const auto path = "/lookup/" + net::to_hex(key);
  {
    auto port = tavro::test::free_tcp_port();
    auto relay = run(port);
    ASSERT_GT(relay.pid, 0);
    auto put = exchange_when_up(port, cert.ca,
                                fmt::format("PUT {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", path,
                                            body.size()) + body);
    EXPECT_TRUE(put.starts_with("HTTP/1.1 204 ")) << put;
    ASSERT_EQ(kill(relay.pid, SIGTERM), 0);
    EXPECT_EQ(relay.wait(20s), 0);
  }
  auto port = tavro::test::free_tcp_port();
  auto relay = run(port);
  ASSERT_GT(relay.pid, 0);
  auto got = exchange_when_up(port, cert.ca, fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + body));
  ASSERT_EQ(kill(relay.pid, SIGTERM), 0);
  EXPECT_EQ(relay.wait(20s), 0);
}

// Out of descriptors, accepting fails again and again while the
// connections wait in the backlog: the relay says so now and then, not
// every time it tries.
TEST(RelayProcess, RunningOutOfDescriptorsIsWarnedOfSeldom) {
#if defined(TAVRO_SANITIZED)
  // The sanitizers' runtime opens a pipe to check memory before it reports;
  // with every descriptor taken it reports valid objects as broken.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  tavro::test::TempDir dir;
  auto cert = tavro::test::make_test_certificate(dir.path);
  auto port = tavro::test::free_tcp_port();
  auto log = dir.path / "relay.log";
  RelayProcess relay({"/usr/bin/prlimit", "--nofile=24:24", TAVRO_RELAY_PROGRAM, "--listen",
                      "127.0.0.1:" + std::to_string(port), "--cert", cert.cert.string(), "--key", cert.key.string()},
                     log);
  ASSERT_GT(relay.pid, 0);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  ASSERT_TRUE(wait_for([&] {
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) held.push_back(std::move(s));
    return !ec;
  }));
  for (int i = 0; i < 40; ++i) {
    held.emplace_back(io);
    held.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  auto warnings = [&] {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("accept failed") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(wait_for([&] { return warnings() >= 1; })) << "the relay never ran out";
  // Retrying every 100 ms, it would have warned 15 times in this span.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(warnings(), 1);
  held.clear();  // so the drain need not wait out their closing deadline
  ASSERT_EQ(kill(relay.pid, SIGTERM), 0);
  EXPECT_EQ(relay.wait(20s), 0);
}

TEST(RelayProcess, BadFlagsExitWithUsage) {
  RelayProcess relay({TAVRO_RELAY_PROGRAM, "--listen", "nowhere"});
  EXPECT_EQ(relay.wait(10s), 2);
}

}  // namespace
}  // namespace tavro::relay::testing
