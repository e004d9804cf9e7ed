#include <gtest/gtest.h>

#include <fstream>

#include "core/files/free_space.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(FreeSpace, MarginIsTheSmallerOfOneGibAndFivePercent) {
  struct Case {
    std::uint64_t capacity, margin;
  };
  const Case cases[] = {
      {0, 0}, {32 << 20, (32 << 20) / 20}, {10 * gib, 10 * gib / 20}, {20 * gib, gib}, {2000 * gib, gib},
  };
  for (const auto& c : cases) EXPECT_EQ(free_space_margin(c.capacity), c.margin) << c.capacity;
}

TEST(FreeSpace, UsableIsWhatLiesBeyondTheMargin) {
  EXPECT_EQ(usable_space({100 * gib, 5 * gib}), 4 * gib);
  EXPECT_EQ(usable_space({100 * gib, gib}), 0u);
  EXPECT_EQ(usable_space({100 * gib, gib / 2}), 0u);
  EXPECT_EQ(usable_space({20 << 20, 10 << 20}), (10 << 20) - (1 << 20));
}

TEST(FreeSpace, MissingFoldersAreMeasuredOnTheirNearestParent) {
  test::TempDir dir;
  auto space = space_of(dir.path / "not" / "yet");
  ASSERT_TRUE(space);
  EXPECT_GT(space->capacity, 0u);
  EXPECT_FALSE(space_of("relative/path"));
}

TEST(FreeSpace, PartialLengthCountsOnlyAPrefixTheOfferCanKeep) {
  test::TempDir dir;
  const auto partial = dir.path / "x.part";
  EXPECT_EQ(partial_length(partial, 10), 0u);
  std::ofstream(partial) << "12345";
  EXPECT_EQ(partial_length(partial, 10), 5u);
  EXPECT_EQ(partial_length(partial, 5), 5u);
  EXPECT_EQ(partial_length(partial, 4), 0u);
}

}  // namespace
}  // namespace tavro
