// What arrives stays out of the log: at the most detailed level, a
// receiving program's log has the lengths of received texts and links,
// never the texts themselves.

#include <gtest/gtest.h>

#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

TEST_F(AppProcessTest, ReceivedTextsAndLinksNeverReachTheLog) {
  for (const char* device : {"a", "b"}) extra_env[device]["TAVRO_LOG"] = "trace";
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  const std::string text = "secret-text-7f3a91";
  const std::string link = "https://example.invalid/reset?token=secret-link-5c2e08";
  for (const auto& item : {text, link}) {
    auto& sent = cli_done("a", {"send-text", b_id, item});
    ASSERT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  }
  auto& inbox = cli_done("b", {"inbox"});
  const std::string listed = inbox.stdout_text();
  ASSERT_TRUE(contains(listed, text)) << listed;
  ASSERT_TRUE(contains(listed, "secret-link-5c2e08")) << listed;

  // The programs did log at trace level meanwhile.
  ASSERT_TRUE(contains(processes[1]->stdout_text(), "[trace]") || contains(processes[1]->stdout_text(), "[debug]"))
      << processes[1]->stdout_text();
  for (const auto& p : processes) {
    if (!p->command.starts_with(std::string(TAVRO_PROGRAM) + " ")) continue;
    const std::string log = p->stdout_text() + p->stderr_text();
    EXPECT_FALSE(contains(log, "secret-text-7f3a91")) << p->command;
    EXPECT_FALSE(contains(log, "secret-link-5c2e08")) << p->command;
  }
}

}  // namespace
}  // namespace tavro::test
