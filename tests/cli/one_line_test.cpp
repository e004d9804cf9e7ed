#include "cli/one_line.hpp"

#include <gtest/gtest.h>

namespace tavro::cli {
namespace {

TEST(OneLine, EscapesWhatWouldBreakTheLineAndTheEscapeItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\n", "crlf\\r\\n"},
      {"a\tb", "a\\tb"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},  // so "\n" in a text is not read as a line break
      {std::string("nul\0bell\x07", 9) + "del\x7f", "nul\\u0000bell\\u0007del\\u007f"},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x8e", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x8e"},  // UTF-8 as it is
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(one_line(text), shown);
}

}  // namespace
}  // namespace tavro::cli
