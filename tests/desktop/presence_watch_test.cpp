#include "desktop/app/presence_watch.hpp"

#include <gtest/gtest.h>

#include "core/pairing/pairing.hpp"
#include "tests/desktop/app_fixture.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(PresenceProbes, AMinuteApartAndLessOftenWhileUnanswered) {
  struct Case {
    std::chrono::seconds previous;
    bool answered;
    std::chrono::seconds next;
  };
  const std::vector<Case> cases{
      {0s, false, 60s},    {60s, false, 120s}, {120s, false, 240s}, {480s, false, 960s},
      {960s, false, 960s}, {960s, true, 60s},  {0s, true, 60s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_probe_wait(c.previous, c.answered), c.next) << c.previous.count() << " " << c.answered;
}

}  // namespace

namespace test {
namespace {

TEST_F(AppTest, AbsentDevicesAreProbedOnlyWhileTheWindowIsShown) {
  auto& a = make_app("Alpha");
  auto& b = make_node("Beta");
  // Paired earlier; no connection between them now.
  ASSERT_TRUE(a.node->node->peers().upsert({b.id(), {"Beta", DeviceKind::Linux}, b.node->address(), unix_now()}));
  ASSERT_TRUE(
      b.node->peers().upsert({a.node->id(), {"Alpha", DeviceKind::Linux}, a.node->node->address(), unix_now()}));
  auto shown = std::make_shared<std::atomic<bool>>(false);
  a.app->ops.window_shown = [shown] { return shown->load(); };
  spawn_presence_watch(a.app);

  // Hidden: a few of the watch's seconds pass without a probe.
  const auto hidden_until = std::chrono::steady_clock::now() + 2500ms;
  wait_for([&] { return std::chrono::steady_clock::now() >= hidden_until; }, 5s);
  EXPECT_EQ(a.node->node->connections_opened(), 0u);
  EXPECT_FALSE(a.node->node->is_present(b.id()));

  *shown = true;
  ASSERT_TRUE(wait_for([&] { return a.node->node->is_present(b.id()); }, 10s));
  EXPECT_EQ(a.node->node->connections_opened(), 1u);
  ASSERT_TRUE(wait_for([&] {
    for (const auto& event : a.record->events_of("peers"))
      if (event["peers"][0].value("present", false)) return true;
    return false;
  }));
}

}  // namespace
}  // namespace test
}  // namespace tavro
