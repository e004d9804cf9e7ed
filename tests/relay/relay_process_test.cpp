// The tavro-relay program itself: it starts from its flags, forwards, and on
// SIGTERM tells its clients and exits cleanly.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "endpoint/node_address.hpp"
#include "tests/relay/relay_fixture.hpp"

extern char** environ;

namespace tavro::relay::testing {
namespace {

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

struct RelayProcess {
  pid_t pid = -1;
  explicit RelayProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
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
  auto port = free_port();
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

TEST(RelayProcess, BadFlagsExitWithUsage) {
  RelayProcess relay({TAVRO_RELAY_PROGRAM, "--listen", "nowhere"});
  EXPECT_EQ(relay.wait(10s), 2);
}

}  // namespace
}  // namespace tavro::relay::testing
