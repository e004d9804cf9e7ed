#include "desktop/control/control_socket.hpp"

#include <gtest/gtest.h>

#include "core/base/path_text.hpp"
#include "desktop/control/control_client.hpp"
#ifdef _WIN32
#include "desktop/os/windows/control_pipe.hpp"
#include "desktop/os/windows/win32_text.hpp"
#endif
#include "tests/desktop/control_fixture.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

TEST_F(ControlSocketTest, CommandsHandOverAndEvents) {
  ASSERT_TRUE(server->listen(path, handlers()));

  auto client = ControlConnection::open(path);
  ASSERT_TRUE(client) << client.error().text();
  auto echoed = call_over_socket(*client, "echo", {{"a", 1}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->dump(), "{\"a\":1}");
  EXPECT_EQ(call_over_socket(*client, "nope", nlohmann::ordered_json::object()).error().text(), "command nope not found");
  // Valid JSON, but not an object with a request in it; the connection answers with an error and
  // stays usable for the hand-over that follows.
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
  // Waiting for the answer puts the subscription in place before the events are published; they
  // then arrive in the order of publishing.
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
  // The handler's byte e9 comes out as ef bf bd, the UTF-8 form of U+FFFD.
  EXPECT_EQ((*answer)["path"], "/home/caf\xef\xbf\xbd");

  auto events = ControlConnection::open(path);
  ASSERT_TRUE(events->request({{"subscribe", "tavro"}}));
  server->publish({{"type", "files"}, {"paths", {"/a\xff"}}});
  server->publish({{"type", "files"}, {"paths", {"/b"}}});
  auto first = events->read_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first)["event"]["paths"][0], "/a\xef\xbf\xbd");
  // A second event arriving shows that the replaced byte did not end the stream.
  auto second = events->read_line();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["event"]["paths"][0], "/b");
  // The connection that got the odd answer is still served.
  EXPECT_TRUE(call_over_socket(*client, "echo", {{"a", 1}}));
}

TEST_F(ControlSocketTest, ALiveChannelIsNotTakenOver) {
  ASSERT_TRUE(server->listen(path, handlers()));
  auto other = std::make_shared<ControlServer>(pool.get_executor());
  auto refused = other->listen(path, handlers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "another Tavro is running on " + path.string());
  // The first program still serves.
  auto client = ControlConnection::open(path);
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_TRUE(call_over_socket(*client, "echo", {{"a", 1}}));
}

TEST_F(ControlSocketTest, ClosedChannelCanBeListenedOnAgain) {
  ASSERT_TRUE(server->listen(path, handlers()));
  server->close();
  ASSERT_TRUE(wait_for([&] { return !ControlConnection::open(path); }, std::chrono::seconds(30)));
  auto again = std::make_shared<ControlServer>(pool.get_executor());
  ASSERT_TRUE(again->listen(path, handlers()));
  EXPECT_TRUE(ControlConnection::open(path));
  again->close();
}

TEST(ControlClient, SaysWhenNothingListens) {
  TempDir dir;
  auto connection = ControlConnection::open(dir.path / "none.sock");
  ASSERT_FALSE(connection);
#ifdef _WIN32
  // Windows: the named pipe the path stands for, not a file that never exists.
  const std::string pipe = os::utf8_from_wide(os::control_pipe_name(dir.path / "none.sock").value());
  EXPECT_EQ(connection.error().text(), "nothing is listening on the pipe " + pipe);
  EXPECT_TRUE(pipe.starts_with("\\\\.\\pipe\\tavro-")) << pipe;
#else
  EXPECT_EQ(connection.error().text(), "nothing is listening on " + utf8_from_path(dir.path / "none.sock"));
#endif
}

}  // namespace
}  // namespace tavro::test
