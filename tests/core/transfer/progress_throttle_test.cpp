#include "core/transfer/progress_throttle.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(ProgressThrottle, TenPerSecondButFirstAndFinalAlwaysPass) {
  struct Offer {
    std::chrono::milliseconds at;
    std::uint64_t done;
    bool passes;
  };
  // One transfer of 1000 bytes; `at` is the time since its start.
  const Offer offers[] = {
      {0ms, 10, true},      // the first always passes
      {50ms, 20, false},    // too soon
      {99ms, 30, false},    // still too soon
      {100ms, 40, true},    // 100 ms after the last passed one
      {150ms, 50, false},   // a blocked offer does not restart the interval
      {199ms, 60, false},
      {200ms, 70, true},
      {210ms, 1000, true},  // the final one passes however soon
      {211ms, 1000, true},  // and again
  };
  ProgressThrottle throttle;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  for (const auto& o : offers) {
    SCOPED_TRACE(o.at.count());
    EXPECT_EQ(progress_passes(throttle, o.done, 1000, start + o.at), o.passes);
  }
}

TEST(ProgressThrottle, FinalRestartsTheInterval) {
  ProgressThrottle throttle;
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(progress_passes(throttle, 5, 5, t));
  EXPECT_FALSE(progress_passes(throttle, 6, 10, t + 50ms));
}

TEST(ProgressThrottle, EmptyFileOfferPasses) {
  ProgressThrottle throttle;
  EXPECT_TRUE(progress_passes(throttle, 0, 0, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace tavro
