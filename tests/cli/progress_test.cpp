#include "cli/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tavro::cli {
namespace {

TEST(ProgressLine, SizesAndRatesAreWrittenAsTheWindowWritesThem) {
  struct Case {
    std::uint64_t bytes, size;
    std::optional<double> rate;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, "a.bin  0 B / 0 B  100%"},
      {999, 1000, std::nullopt, "a.bin  999 B / 1.0 KB  99%"},
      {1024, 1'048'576, std::nullopt, "a.bin  1.0 KB / 1.0 MB  0%"},
      {3'000'000, 10'000'000, 1'200'000.0, "a.bin  3.0 MB / 10 MB  30%  1.2 MB/s  0:06 left"},
      {1ull << 30, 4ull << 30, 999'999.4, "a.bin  1.1 GB / 4.3 GB  25%  1000 KB/s  53:42 left"},
      // No rate yet, or none to speak of: no time left either.
      {5, 10, 0.0, "a.bin  5 B / 10 B  50%"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line("a.bin", c.bytes, c.size, c.rate), c.line);
}

TEST(ProgressClock, TheRateIsTheAverageSinceTheFirstSample) {
  ProgressClock clock;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(clock.rate(1000, start), std::nullopt);
  EXPECT_EQ(clock.rate(3000, start + std::chrono::seconds(2)), 1000.0);
  EXPECT_EQ(clock.rate(500, start + std::chrono::seconds(3)), std::nullopt);
}

}  // namespace
}  // namespace tavro::cli
