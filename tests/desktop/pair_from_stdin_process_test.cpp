// `tavro-cli pair -`: the code comes on standard input, as another
// computer's `tavro-cli code` printed it (the code, then its QR picture).

#include <gtest/gtest.h>

#include <fstream>

#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

TEST_F(AppProcessTest, PairReadsTheCodeFromStandardInput) {
  ASSERT_TRUE(start_a_and_b());
  auto stdin_from = [&](const std::filesystem::path& file) {
    return std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"" + file.string() + "\""};
  };
  std::ofstream(root.path / "empty.txt") << "\n  \n";
  auto& nothing = cli("b", {"pair", "-"}, stdin_from(root.path / "empty.txt"));
  ASSERT_EQ(nothing.wait(), 1);
  EXPECT_TRUE(contains(nothing.stderr_text(), "no code on standard input")) << nothing.stderr_text();

  auto& code = cli("a", {"code"});
  ASSERT_FALSE(printed_pairing_code(code).empty()) << code.stderr_text();
  std::ofstream(root.path / "printed.txt") << "\n" << code.stdout_text();
  auto& paired = cli("b", {"pair", "-"}, stdin_from(root.path / "printed.txt"));
  ASSERT_EQ(paired.wait(), 0) << paired.stderr_text();
  EXPECT_TRUE(contains(paired.stdout_text(), "Paired with ")) << paired.stdout_text();
  EXPECT_EQ(code.wait(), 0) << code.stderr_text();
}

}  // namespace
}  // namespace tavro::test
