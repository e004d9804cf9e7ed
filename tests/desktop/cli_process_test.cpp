// tavro-cli as scripts and installers use it, against real programs: exit
// codes, waiting for the program to end.

#include <gtest/gtest.h>

#include <csignal>

#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

using CliProcessTest = AppProcessTest;

TEST_F(CliProcessTest, QuitWaitReturnsOnceTheProgramHasEnded) {
  auto& program = start_program("a");
  ASSERT_TRUE(ready("a"));
  auto& quit = cli_done("a", {"quit", "--wait"});
  EXPECT_EQ(*quit.exit_code, 0) << quit.stderr_text();
  // Ended already, not merely on its way out.
  EXPECT_TRUE(program.finished());
  EXPECT_EQ(program.exit_code, 0);

  auto& again = cli_done("a", {"quit", "--wait"});
  EXPECT_EQ(*again.exit_code, 3);
  EXPECT_TRUE(contains(again.stderr_text(), "Tavro is not running")) << again.stderr_text();
}

// A program that does not end (here: stopped by a signal) gives the wait its
// own exit code once the time is up, and stays as it was.
TEST_F(CliProcessTest, QuitWaitGivesUpAfterItsTimeout) {
  auto& program = start_program("a");
  ASSERT_TRUE(ready("a"));
  ASSERT_EQ(::kill(program.pid, SIGSTOP), 0);
  auto& quit = cli_done("a", {"quit", "--wait", "--timeout", "1"});
  EXPECT_EQ(*quit.exit_code, 6);
  EXPECT_TRUE(contains(quit.stderr_text(), "the program did not end within 1 s")) << quit.stderr_text();
  EXPECT_FALSE(program.finished());
  ::kill(program.pid, SIGCONT);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"quit", "--timeout", "0"}, {"quit", "--timeout", "x"}, {"quit", "--wiat"}}) {
    auto& refused = cli_done("a", bad);
    EXPECT_EQ(*refused.exit_code, 2) << bad.back();
    EXPECT_TRUE(contains(refused.stderr_text(), "usage: tavro-cli quit [--wait] [--timeout SECONDS]"));
  }
}

}  // namespace
}  // namespace tavro::test
