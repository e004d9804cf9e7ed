#include "core/files/safe_name.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(SafeName, Table) {
  struct Case {
    std::string offered;
    std::optional<std::string> stored;  // none: refused with InvalidName
  };
  const std::string a255(255, 'a');
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/evil.txt", "evil.txt"},
      {"C:\\Windows\\System32\\evil.txt", "evil.txt"},
      {"a/b\\evil.txt", "evil.txt"},
      {"dir/", std::nullopt},
      {"a:b?.txt", "a_b_.txt"},
      {"\"q\"*<>|.txt", "_q_____.txt"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"c1\xc2\x80x\xc2\x9f.txt", "c1_x_.txt"},           // U+0080, U+009F
      {"latin\xc2\xa0\xc2\xa9.txt", "latin\xc2\xa0\xc2\xa9.txt"},  // U+00A0, U+00A9 kept inside
      {"nul.txt", "_nul.txt"},
      {"Com1", "_Com1"},
      {"lpt9.log.txt", "_lpt9.log.txt"},
      {"CON", "_CON"},
      {"aux.", "_aux"},
      {"COM10.txt", "COM10.txt"},
      {"console.txt", "console.txt"},
      {"COM\xc2\xb9.txt", "COM\xc2\xb9.txt"},  // only ASCII digits count
      {".profile", ".profile"},
      {"  spaced name.txt \xe3\x80\x80", "spaced name.txt"},  // U+3000 is white space
      {"name. . .", "name. . "},  // only dots go; the space before them stays
      {"...", std::nullopt},
      {"   ", std::nullopt},
      {" . ", std::nullopt},
      {"", std::nullopt},
      {"bad\xff.txt", std::nullopt},  // not UTF-8
      {a255, a255},
      {a255 + "a", std::nullopt},
      // 255 bytes, then 256 with the prefix: the stem gives way.
      {"nul." + std::string(251, 'x'), "_nu." + std::string(251, 'x')},
      {"CON" + std::string(252, 'x').replace(0, 1, "."), "_CO." + std::string(251, 'x')},
      {".tavro-clipboard", "_.tavro-clipboard"},
      {".TAVRO-PARTIAL", "_.TAVRO-PARTIAL"},
      {".tavro-partial.", "_.tavro-partial"},
      {".tavro-clipboard.png", ".tavro-clipboard.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(safe_name(c.offered), c.stored);
  }
}

}  // namespace
}  // namespace tavro
