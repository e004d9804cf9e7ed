#include "desktop/app/presence_watch.hpp"

#include <gtest/gtest.h>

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
}  // namespace tavro
