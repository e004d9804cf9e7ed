// A control socket at our name that another user's program serves, as in a
// runtime folder others can write to: neither a second start nor tavro-cli
// says a word to it, and each says why.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/other_user.hpp"

namespace tavro::test {
namespace {

struct ForeignControlTest : AppProcessTest {
  pid_t server = -1;
  // What the other user's program was sent, if anything.
  std::filesystem::path heard = runtime / "heard";

  ~ForeignControlTest() override {
    if (server > 0) {
      ::kill(server, SIGKILL);
      (void)wait_exit(server);
    }
  }

  // Serves `socket` as another user: answers every line with a result, so
  // a client that talked would be told it succeeded.
  void serve_as_other_user(const std::filesystem::path& socket) {
    // A shared folder, as /tmp is: anyone may make a socket in it.
    std::filesystem::permissions(root.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    std::filesystem::permissions(runtime, static_cast<std::filesystem::perms>(01777));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string where = socket.string();
    const std::string log = heard.string();
    server = fork_as_other_user([&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(where.c_str(), 0666) != 0 || ::listen(fd, 16) != 0)
        return 2;
      (void)::write(ready[1], "r", 1);
      for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[4096];
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
          int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          (void)::write(out, buffer, static_cast<size_t>(n));
          ::close(out);
          const char answer[] = "{\"result\":null}\n";
          (void)::write(client, answer, sizeof answer - 1);
        }
        ::close(client);
      }
    });
    ASSERT_GT(server, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's server did not start";
    ::close(ready[0]);
  }
};

TEST_F(ForeignControlTest, NeitherASecondStartNorTheCliTalksToAnotherUsersProgram) {
  if (!can_become_another_user()) GTEST_SKIP() << "needs root to serve the socket as another user";
  const auto socket = socket_of("a");
  serve_as_other_user(socket);
  const std::string held = "the control socket " + socket.string() + " is held by another user (uid 65534)";

  auto connection = ControlConnection::open(socket);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), held);

  std::filesystem::create_directories(data_dir("a"));
  const auto file = data_dir("a") / "handed.txt";
  std::ofstream(file) << "private";
  auto& program = start_program("a", {file.string()});
  EXPECT_EQ(program.wait(60s), 1);
  EXPECT_TRUE(contains(program.stderr_text(), "Failed to setup app: " + held)) << program.stderr_text();

  auto& peers = cli_done("a", {"peers"});
  EXPECT_NE(*peers.exit_code, 0);
  EXPECT_TRUE(contains(peers.stderr_text(), "Not talking to the program for " + data_dir("a").string() + ": " + held))
      << peers.stderr_text();

  EXPECT_FALSE(std::filesystem::exists(heard));
  // The other user's socket is left as it was.
  EXPECT_TRUE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace tavro::test
