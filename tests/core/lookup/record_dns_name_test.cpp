// Where a device's record lives in DNS: the name's form, the key label both
// ways, and which zone names are taken.

#include <gtest/gtest.h>

#include "core/base/base32.hpp"
#include "core/lookup/record_dns_name.hpp"

namespace tavro {
namespace {

PeerId sample_peer() {
  PeerId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<uint8_t>(i * 9 + 1);
  return id;
}

TEST(RecordDnsName, IsTheKeyInLowerCaseBase32UnderTavro) {
  auto id = sample_peer();
  auto name = record_dns_name(id, "lookup.example.org");
  auto label = base32_encode(id.bytes);
  for (auto& c : label) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(label.size(), 52u);
  EXPECT_EQ(name, "_tavro." + label + ".lookup.example.org");
  auto key = record_key_of_dns_name(name, "lookup.example.org");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, id.bytes);
}

TEST(RecordDnsName, OtherNamesHoldNoKey) {
  auto id = sample_peer();
  auto name = record_dns_name(id, "lookup.example.org");
  auto label = name.substr(7, 52);
  const std::string zone = "lookup.example.org";
  for (const std::string& other : std::vector<std::string>{
           "lookup.example.org",
           "_tavro.lookup.example.org",
           "_tavro." + label + ".example.org",                 // another zone
           "_tavro." + label + ".xlookup.example.org",         // a zone that only ends alike
           "_other." + label + ".lookup.example.org",          // another prefix
           "_tavro." + label.substr(1) + ".lookup.example.org",  // a label one short
           "x._tavro." + label + ".lookup.example.org",
           "_tavro." + label.substr(0, 51) + "8.lookup.example.org",  // not base32
       }) {
    EXPECT_FALSE(record_key_of_dns_name(other, zone)) << other;
  }
}

TEST(RecordDnsName, ZoneNamesAreNormalizedOrRefused) {
  struct Case {
    std::string given;
    std::optional<std::string> normalized;
  };
  std::vector<Case> cases = {
      {"lookup.example.org", "lookup.example.org"},
      {"Lookup.Example.ORG.", "lookup.example.org"},
      {"_dns-sd.x1.test", "_dns-sd.x1.test"},
      {"test", "test"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {".a.b", std::nullopt},
      {"a b.test", std::nullopt},
      {"caf\xc3\xa9.test", std::nullopt},
      {std::string(64, 'a') + ".test", std::nullopt},
      // Record names add 60 bytes; a name is at most 253.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(60, 'c') + ".test",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(60, 'c') + ".test"},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(61, 'c') + ".test", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dns_zone(c.given), c.normalized) << c.given;
}

TEST(RecordDnsName, ANameIsInItsZoneOnlyAtALabelBoundary) {
  EXPECT_TRUE(is_in_dns_zone("lookup.test", "lookup.test"));
  EXPECT_TRUE(is_in_dns_zone("a.b.lookup.test", "lookup.test"));
  EXPECT_FALSE(is_in_dns_zone("xlookup.test", "lookup.test"));
  EXPECT_FALSE(is_in_dns_zone("test", "lookup.test"));
}

}  // namespace
}  // namespace tavro
