// Address records as BEP 44 items: the signed text, and the signature
// checked against libtorrent's own signing. (No standalone asio here: it
// cannot share a translation unit with libtorrent's Boost.Asio.)

#include <gtest/gtest.h>
#include <libtorrent/kademlia/ed25519.hpp>
#include <libtorrent/kademlia/item.hpp>

#include "core/lookup/dht_item.hpp"
#include "core/lookup/record_signer.hpp"
#include "tests/core/lookup/record_keys.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

TEST(DhtItem, TheSignedTextIsBep44sCanonicalForm) {
  struct Case {
    std::string salt;
    std::int64_t seq;
    std::string value;
    std::string text;
  };
  // The second is BEP 44's own example of a salted item.
  const std::vector<Case> cases = {
      {"", 1, "12:Hello World!", "3:seqi1e1:v12:Hello World!"},
      {"foobar", 1, "12:Hello World!", "4:salt6:foobar3:seqi1e1:v12:Hello World!"},
      {"tavro-address", 1734180000123, "3:abc", "4:salt13:tavro-address3:seqi1734180000123e1:v3:abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(dht_signed_text(c.salt, c.seq, c.value), c.text);
}

TEST(DhtItem, AValueHoldsARecordOfUpTo996Bytes) {
  std::vector<std::uint8_t> record(996, 0x41);
  auto fits = dht_item_value(record);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 1000u);
  EXPECT_EQ(fits->substr(0, 5), "996:A");
  record.push_back(0x41);
  auto over = dht_item_value(record);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("too large for the DHT"), std::string::npos) << over.error().text();
}

// Ed25519 signatures are deterministic: libtorrent, given the same seed,
// must make the very same signature over the item.
TEST(DhtItem, TheSignatureIsTheOneLibtorrentMakesForTheSameKey) {
  const auto key = key_from(9);
  auto signer = RecordSigner::make(key.seed).value();
  const std::string value = "5:hello";
  const std::int64_t seq = 42;
  auto ours = signer->sign_dht_item(dht_record_salt, seq, value);

  std::array<char, 32> seed;
  std::copy(key.seed.begin(), key.seed.end(), reinterpret_cast<std::uint8_t*>(seed.data()));
  auto [pk, sk] = lt::dht::ed25519_create_keypair(seed);
  EXPECT_TRUE(std::equal(pk.bytes.begin(), pk.bytes.end(), reinterpret_cast<const char*>(key.id.bytes.data())));
  auto theirs = lt::dht::sign_mutable_item(value, dht_record_salt, lt::dht::sequence_number(seq), pk, sk);
  EXPECT_TRUE(std::equal(theirs.bytes.begin(), theirs.bytes.end(), reinterpret_cast<const char*>(ours.data())));
}

}  // namespace
}  // namespace tavro::test
