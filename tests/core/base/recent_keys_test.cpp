#include "core/base/recent_keys.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RecentKeys, KeepsWhatCameWithinTheWindowAndTheNewestWithinTheCapacity) {
  const Clock::time_point t0{};
  RecentKeys<int, char> recent(3, 60s);
  recent.remember(1, 'a', t0);
  recent.remember(2, 'b', t0 + 10s);
  EXPECT_EQ(recent.find(1, t0 + 59s), 'a');
  EXPECT_EQ(recent.find(1, t0 + 60s), std::nullopt);  // the window has passed
  EXPECT_EQ(recent.find(2, t0 + 60s), 'b');

  // Remembering a key again restarts its window and keeps one entry.
  recent.remember(2, 'B', t0 + 50s);
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent.find(2, t0 + 100s), 'B');

  // Full: the oldest goes first.
  recent.remember(3, 'c', t0 + 51s);
  recent.remember(4, 'd', t0 + 52s);
  recent.remember(5, 'e', t0 + 53s);
  EXPECT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent.find(2, t0 + 53s), std::nullopt);
  EXPECT_EQ(recent.find(5, t0 + 53s), 'e');

  recent.forget(4);
  recent.forget(42);  // never there
  EXPECT_EQ(recent.find(4, t0 + 53s), std::nullopt);
  EXPECT_EQ(recent.size(), 2u);
}

}  // namespace
}  // namespace tavro
