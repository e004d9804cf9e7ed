#include <gtest/gtest.h>

#include "core/base/base32.hpp"
#include "core/base/hex.hpp"
#include "core/base/peer_id.hpp"

namespace tavro {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodesLowerAndDecodesOnlyLower) {
  std::vector<std::uint8_t> raw{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex_encode(raw), "00abff10");
  EXPECT_EQ(hex_decode_lower("00abff10"), raw);
  EXPECT_FALSE(hex_decode_lower("00ABff10"));
  EXPECT_FALSE(hex_decode_lower("abc"));
  EXPECT_FALSE(hex_decode_lower("zz"));
}

// RFC 4648 section 10 test vectors, without padding.
TEST(Base32, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base32_encode(bytes_of(plain)), coded);
    EXPECT_EQ(base32_decode(coded), bytes_of(plain)) << coded;
  }
  EXPECT_EQ(base32_decode("mzxw6ytboi"), bytes_of("foobar"));
}

TEST(Base32, RefusesMalformedText) {
  for (const char* bad : {"MZXW6===", "M", "MZX", "MZXW6Y", "MZ1W", "MZ", "MZXW6YTBO "}) {
    EXPECT_FALSE(base32_decode(bad)) << bad;
  }
  // "MZ" decodes only when its unused trailing bits are zero ("MY").
  EXPECT_TRUE(base32_decode("MY"));
}

// The public key of the all-zero seed, a known valid point.
constexpr const char* zero_seed_public_hex =
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(PeerIdText, ParsesHexAndBase32AndRefusesTheRest) {
  auto hex = parse_peer_id(zero_seed_public_hex);
  ASSERT_TRUE(hex) << hex.error().text();
  EXPECT_EQ(hex->to_string(), zero_seed_public_hex);

  std::string b32 = base32_encode(hex->bytes);
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(parse_peer_id(b32).value(), *hex);
  std::string lower = b32;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(parse_peer_id(lower).value(), *hex);

  std::string upper = zero_seed_public_hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_peer_id(upper).error().text(), "invalid peer id");
  EXPECT_EQ(parse_peer_id("abc").error().text(), "invalid peer id");
  // Decodes to 32 bytes, but y = 2 is not on the curve.
  std::string off_curve = "02" + std::string(62, '0');
  EXPECT_EQ(parse_peer_id(off_curve).error().text(), "not a valid Ed25519 public key");
}

TEST(ErrorText, ChainsMessagesAndCodesShowTheirText) {
  Error inner{"No such file", nullptr, std::nullopt};
  EXPECT_EQ(inner.wrapped("cannot open x").wrapped("save failed").text(),
            "save failed: cannot open x: No such file");
  EXPECT_EQ(fail(ErrorCode::NotPaired).error().text(), "this device is not paired");
  EXPECT_EQ(fail(ErrorCode::Cancelled).error().wrapped("sending a.txt").text(),
            "sending a.txt: transfer was cancelled");
}

}  // namespace
}  // namespace tavro
