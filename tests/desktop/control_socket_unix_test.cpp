// The control socket as only a Unix socket has it: its file mode, a stale
// socket file, running out of descriptors, and a client of another user.

#include "desktop/control/control_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <asio/read_until.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <thread>

#include "desktop/control/control_client.hpp"
#include "tests/desktop/control_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

TEST_F(ControlSocketTest, SocketIsOwnerOnly) {
  ASSERT_TRUE(server->listen(path, handlers()));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(ControlSocketTest, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
#if defined(TAVRO_SANITIZED)
  // The sanitizers' runtime opens a pipe to check memory before it reports;
  // with every descriptor taken it reports valid objects as broken.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  ASSERT_TRUE(server->listen(path, handlers()));
  // A client socket made while descriptors are left; it connects once none
  // are, so the server's accept fails for want of one.
  asio::io_context io;
  asio::local::stream_protocol::socket waiting(io);
  waiting.open();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    LogCapture log;
    std::vector<int> fillers;
    for (int fd = -1; fillers.size() < 4096 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fillers.push_back(fd);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(fillers.empty() ? 0 : fillers.back());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor below the limit is in use now.
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    waiting.connect(asio::local::stream_protocol::endpoint(path.string()));
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double used = cpu_seconds() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    // A loop retrying at once would have used about a second of processor.
    EXPECT_LT(used, 0.3);
    EXPECT_TRUE(log.contains("warning control socket cannot accept: Too many open files"));
  }
  // With descriptors back, the waiting connection is served.
  asio::write(waiting, asio::buffer(std::string(R"({"command":"echo","args":{"a":1}})"
                                                "\n")));
  std::string answer;
  asio::read_until(waiting, asio::dynamic_buffer(answer), '\n');
  EXPECT_EQ(answer, "{\"result\":{\"a\":1}}\n");
}

TEST_F(ControlSocketTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  ASSERT_TRUE(server->listen(path, handlers()));
  auto other = std::make_shared<ControlServer>(pool.get_executor());
  auto refused = other->listen(path, handlers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "another Tavro is running on " + path.string());

  server->close();
  EXPECT_FALSE(ControlConnection::open(path));
  // A socket file nobody answers on, as a crashed program leaves it.
  {
    asio::io_context io;
    asio::local::stream_protocol::acceptor stale(io, asio::local::stream_protocol::endpoint(path.string()));
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto again = std::make_shared<ControlServer>(pool.get_executor());
  ASSERT_TRUE(again->listen(path, handlers()));
  EXPECT_TRUE(ControlConnection::open(path));
  again->close();
}

// The socket's mode keeps other users out; should it not (a folder whose
// mode was loosened, a socket made by hand), the server still checks who
// connected and closes another user's connection unanswered.
TEST_F(ControlSocketTest, AClientOfAnotherUserIsClosedUnanswered) {
  if (!can_become_another_user()) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_TRUE(server->listen(path, handlers()));
  std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0666));
  LogCapture log;
  const std::string where = path.string();
  // Exit status 0: closed without a byte of answer; 1: answered; 2 and up: could not try.
  pid_t child = fork_as_other_user([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
    const char request[] = "{\"command\":\"echo\",\"args\":{\"a\":1}}\n";
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char answer[64];
    return ::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_exit(child), 0);
  EXPECT_TRUE(wait_for([&] { return log.contains("warning control connection from another user refused"); }));
  // Our own user is still served.
  auto client = ControlConnection::open(path);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(call_over_socket(*client, "echo", {{"a", 1}}).value(), nlohmann::ordered_json({{"a", 1}}));
}

// Whoever can remove entries in the socket's folder can put a socket of
// theirs in its place: such a folder is refused, a shared sticky one (/tmp)
// and our own are used.
TEST(ControlSocketFolder, AFolderOthersCanSwapTheSocketInIsRefused) {
  using std::filesystem::perms;
  struct Case {
    const char* what;
    perms mode;
    bool another_owner;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"our own, private", perms::owner_all, false, true},
      {"shared and sticky", static_cast<perms>(01777), false, true},
      {"writable by all, not sticky", static_cast<perms>(0777), false, false},
      {"writable by the group, not sticky", static_cast<perms>(0770), false, false},
      {"another user's", perms::owner_all, true, false},
  };
  for (const auto& c : cases) {
    if (c.another_owner && !can_become_another_user()) continue;
    TempDir dir;
    const auto folder = dir.path / "run";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, c.mode);
    if (c.another_owner) {
      ASSERT_EQ(::chown(folder.c_str(), other_user_id, other_user_id), 0);
    }
    asio::thread_pool pool(1);
    auto server = std::make_shared<ControlServer>(pool.get_executor());
    ControlHandlers handlers;
    handlers.call = [](std::string, nlohmann::json) -> asio::awaitable<CommandResult> { co_return nullptr; };
    auto listening = server->listen(folder / "control.sock", handlers);
    EXPECT_EQ(listening.has_value(), c.usable) << c.what;
    if (!listening) {
      EXPECT_TRUE(listening.error().text().starts_with("could not listen on " + (folder / "control.sock").string() +
                                                       ": cannot use " + folder.string() + ": "))
          << listening.error().text();
      EXPECT_FALSE(std::filesystem::exists(folder / "control.sock")) << c.what;
    }
    server->close();
    pool.join();
  }
}

}  // namespace
}  // namespace tavro::test
