#include "core/node/presence.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(Presence, FromWhatIsKnown) {
  const auto now = PresenceClock::now();
  struct Case {
    const char* what;
    PresenceFacts facts;
    bool present;
  };
  const std::vector<Case> cases{
      {"nothing known", {}, false},
      {"live connection", {true, std::nullopt, std::nullopt}, true},
      {"heard just now", {false, now, std::nullopt}, true},
      {"heard a minute ago", {false, now - 60s, std::nullopt}, true},
      {"heard longer ago", {false, now - 61s, std::nullopt}, false},
      {"announced a minute and a little ago", {false, std::nullopt, now - 64s}, true},
      {"announcements stopped", {false, std::nullopt, now - 66s}, false},
      {"old news either way", {false, now - 120s, now - 120s}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_present(c.facts, now), c.present) << c.what;
}

}  // namespace
}  // namespace tavro
