#include "core/base/size_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace tavro {
namespace {

// The table the page's own test reads too, so the window and tavro-cli
// cannot write a size two ways.
TEST(SizeText, TheSharedTable) {
  std::ifstream file(std::string(TAVRO_SOURCE_DIR) + "/tests/support/size_text_cases.json");
  ASSERT_TRUE(file) << "cannot read the table";
  const auto table = nlohmann::json::parse(file);
  ASSERT_GT(table["cases"].size(), 20u);
  for (const auto& row : table["cases"]) {
    const auto bytes = row[0].get<std::uint64_t>();
    EXPECT_EQ(size_text(bytes), row[1].get<std::string>()) << bytes;
  }
}

// Beyond what a JavaScript number holds exactly: still terabytes, rounded
// on the exact count.
TEST(SizeText, TheLargestCounts) {
  EXPECT_EQ(size_text(std::numeric_limits<std::uint64_t>::max()), "18446744 TB");
  EXPECT_EQ(size_text(18'446'743'499'999'999'999ull), "18446743 TB");
  EXPECT_EQ(size_text(18'446'743'500'000'000'000ull), "18446744 TB");
}

}  // namespace
}  // namespace tavro
