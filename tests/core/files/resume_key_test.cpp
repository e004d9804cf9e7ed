#include "core/files/resume_key.hpp"

#include <gtest/gtest.h>

#include "core/base/hex.hpp"

namespace tavro {
namespace {

// Expected values from `b3sum --derive-key "ilqlx moercw rjw e8"` over the
// material bytes written out by hand (name, size LE64, time LE64).
TEST(ResumeKey, FixedInputs) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t modified;
    std::string key;
  };
  const Case cases[] = {
      {"photo.jpg", 4096, 0x659ba180, "d13676651d71a5bd275f28e66cc605d8bf121f15e077b9dda91c0708174b32ae"},
      {"r\xc3\xa9sum\xc3\xa9.pdf", 0, 0, "3c9714cf0f1a816bb00a9516342b1893c591d54627f1bcd8db26e2b6bb7b7f63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_encode(resume_key(c.name, c.size, c.modified)), c.key);
  }
}

TEST(ResumeKey, EachInputChangesTheKey) {
  auto base = resume_key("a.txt", 10, 20);
  EXPECT_NE(resume_key("b.txt", 10, 20), base);
  EXPECT_NE(resume_key("a.txt", 11, 20), base);
  EXPECT_NE(resume_key("a.txt", 10, 21), base);
}

}  // namespace
}  // namespace tavro
