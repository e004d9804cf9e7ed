#include "desktop/control/control_socket.hpp"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "desktop/control/control_client.hpp"
#include "tests/core/node_fixture.hpp"
#include "tests/core/temp_dir.hpp"
#include "tests/log_capture.hpp"

namespace tavro::test {
namespace {

struct ControlSocketTest : ::testing::Test {
  TempDir dir;
  asio::thread_pool pool{2};
  std::shared_ptr<ControlServer> server = std::make_shared<ControlServer>(pool.get_executor());
  std::filesystem::path path = dir.path / "control.sock";
  std::mutex lock;
  std::vector<std::vector<std::string>> handovers;

  ~ControlSocketTest() override {
    server->close();
    pool.stop();
    pool.join();
  }

  ControlHandlers handlers() {
    ControlHandlers h;
    h.call = [](std::string name, nlohmann::json args) -> asio::awaitable<CommandResult> {
      if (name == "echo") co_return nlohmann::ordered_json(args);
      if (name == "latin1") co_return nlohmann::ordered_json{{"path", "/home/caf\xe9"}};
      co_return std::unexpected("command " + name + " not found");
    };
    h.handover = [this](std::vector<std::string> files) {
      std::lock_guard guard(lock);
      handovers.push_back(std::move(files));
    };
    return h;
  }
};

TEST_F(ControlSocketTest, CommandsHandOverAndEvents) {
  ASSERT_TRUE(server->listen(path, handlers()));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto client = ControlConnection::open(path);
  ASSERT_TRUE(client) << client.error().text();
  auto echoed = call_over_socket(*client, "echo", {{"a", 1}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->dump(), "{\"a\":1}");
  EXPECT_EQ(call_over_socket(*client, "nope", nlohmann::ordered_json::object()).error().text(), "command nope not found");
  EXPECT_EQ(client->request(nlohmann::ordered_json("garbage"))->value("error", ""), "not a control request");

  // "/h/a.txt" and a name that is not UTF-8, "/h/\xff"; a bad entry is left out.
  auto answer = client->request({{"handover", {{"files", {"2f682f612e747874", "2f682fff", "zz"}}}}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["result"].is_null());
  {
    std::lock_guard guard(lock);
    ASSERT_EQ(handovers.size(), 1u);
    EXPECT_EQ(handovers[0], (std::vector<std::string>{"/h/a.txt", "/h/\xff"}));
  }

  auto events = ControlConnection::open(path);
  ASSERT_TRUE(events->request({{"subscribe", "tavro"}}));
  server->publish({{"type", "files"}, {"paths", {"x"}}});
  server->publish({{"type", "peers"}, {"peers", nlohmann::json::array()}});
  auto first = events->read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["event"]["type"], "files");
  auto second = events->read_line();
  EXPECT_EQ((**second)["event"]["type"], "peers");
}

TEST_F(ControlSocketTest, TextsThatAreNotUtf8GoOutWithReplacementCharacters) {
  ASSERT_TRUE(server->listen(path, handlers()));
  auto client = ControlConnection::open(path);
  auto answer = call_over_socket(*client, "latin1", nlohmann::ordered_json::object());
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["path"], "/home/caf\xef\xbf\xbd");

  auto events = ControlConnection::open(path);
  ASSERT_TRUE(events->request({{"subscribe", "tavro"}}));
  server->publish({{"type", "files"}, {"paths", {"/a\xff"}}});
  server->publish({{"type", "files"}, {"paths", {"/b"}}});
  auto first = events->read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["event"]["paths"][0], "/a\xef\xbf\xbd");
  auto second = events->read_line();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["event"]["paths"][0], "/b");
  // The connection that got the odd answer is still served.
  EXPECT_TRUE(call_over_socket(*client, "echo", {{"a", 1}}));
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(ControlSocketTest, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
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

TEST(ControlClient, SaysWhenNothingListens) {
  TempDir dir;
  auto connection = ControlConnection::open(dir.path / "none.sock");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "nothing is listening on " + (dir.path / "none.sock").string());
}

}  // namespace
}  // namespace tavro::test
