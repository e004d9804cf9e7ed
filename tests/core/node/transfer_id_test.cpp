#include "core/node/transfer_id.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavro {
namespace {

TEST(TransferId, FreshIdsDifferAndReadBackFromTheirText) {
  auto a = new_transfer_id();
  auto b = new_transfer_id();
  EXPECT_NE(a, b);
  auto text = transfer_id_text(a);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{32}"))) << text;
  EXPECT_EQ(parse_transfer_id(text), a);
}

TEST(TransferId, RefusesOtherTexts) {
  for (const char* text : {"", "00", "000102030405060708090a0b0c0d0e0f00", "000102030405060708090A0B0C0D0E0F",
                           "000102030405060708090a0b0c0d0e0g"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_transfer_id(text));
  }
}

}  // namespace
}  // namespace tavro
