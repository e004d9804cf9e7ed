// Presence between two real programs: the page's list, its events and
// `tavro-cli peers` say the same about whether a paired device is there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tavro::test {
namespace {

TEST_F(AppProcessTest, PresenceFollowsTheDeviceAndEveryViewSaysTheSame) {
  extra_env["b"]["TAVRO_PORT"] = std::to_string(free_udp_port());
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto present = [&](const std::string& device, const std::string& peer) {
    auto snapshot = nlohmann::json::parse(cli_done(device, {"call", "snapshot"}).stdout_text());
    for (const auto& entry : snapshot["peers"])
      if (entry["id"] == peer) return entry["present"].get<bool>();
    ADD_FAILURE() << "no " << peer << " in " << snapshot.dump();
    return false;
  };
  EXPECT_TRUE(present("a", b_id));
  EXPECT_TRUE(contains(cli_done("a", {"peers"}).stdout_text(), "  (direct, "));

  // A program that quits says goodbye: a knows at once, not a minute later.
  auto& events = subscribed_events("a");
  ASSERT_EQ(*cli_done("b", {"quit"}).exit_code, 0);
  ASSERT_TRUE(wait_for([&] { return contains(events.stdout_text(), "\"present\":false"); }, 30s))
      << events.stdout_text();
  EXPECT_FALSE(present("a", b_id));
  EXPECT_TRUE(contains(cli_done("a", {"peers"}).stdout_text(), b_id + "  linux  "));
  EXPECT_TRUE(contains(cli_done("a", {"peers"}).stdout_text(), "  (not connected)"));

  // Back, and heard from: present again, told by an event.
  start_program("b");
  ASSERT_TRUE(ready("b"));
  ASSERT_EQ(*cli_done("b", {"send-text", a_id, "back"}).exit_code, 0);
  ASSERT_TRUE(wait_for([&] { return contains(events.stdout_text(), "\"present\":true"); }, 30s))
      << events.stdout_text();
  EXPECT_TRUE(present("a", b_id));
  EXPECT_FALSE(contains(cli_done("a", {"peers"}).stdout_text(), "  (not connected)"));
}

}  // namespace
}  // namespace tavro::test
