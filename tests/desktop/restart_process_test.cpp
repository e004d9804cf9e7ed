// Devices that restart under a sender's feet: the sender learns at once that
// its connection to the old process is gone and reaches the new one.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tavro::test {
namespace {

// a keeps a connection to b from a first send. b is killed and started again
// on its port: the new b answers the old connection's packets with a
// stateless reset made from its key, so a's next send tries once more on a
// new connection and arrives, once, instead of waiting out the old one.
TEST_F(AppProcessTest, ASendRightAfterTheReceiverWasKilledAndRestartedArrives) {
  extra_env["b"]["TAVRO_PORT"] = std::to_string(free_udp_port());
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto& first = cli_done("a", {"send-text", b_id, "before the restart"});
  ASSERT_EQ(*first.exit_code, 0) << first.stderr_text();

  Process& old_b = *processes[1];
  ASSERT_EQ(::kill(old_b.pid, SIGKILL), 0);
  EXPECT_EQ(old_b.wait(), 128 + SIGKILL);
  start_program("b");
  ASSERT_TRUE(ready("b"));
  const auto restarted = std::chrono::steady_clock::now();
  auto& after = cli_done("a", {"send-text", b_id, "after the restart"});
  const auto took = std::chrono::steady_clock::now() - restarted;
  EXPECT_EQ(*after.exit_code, 0) << after.stdout_text() << after.stderr_text();
  std::printf("send after the receiver's restart took %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  auto& inbox = cli_done("b", {"inbox"});
  const std::string listed = inbox.stdout_text();
  EXPECT_TRUE(contains(listed, "text: after the restart")) << listed;
  EXPECT_EQ(listed.find("text: after the restart"), listed.rfind("text: after the restart")) << listed;
}

}  // namespace
}  // namespace tavro::test
