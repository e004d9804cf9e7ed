#include "core/lookup/address_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/lookup/public_address.hpp"
#include "tests/core/lookup/record_keys.hpp"

namespace tavro::test {
namespace {

TransportAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddress s;
  s.ip = {a, b, c, d};
  s.port = port;
  return {TransportAddress::Ip{s}};
}

TransportAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port) {
  SocketAddress s;
  s.family = SocketAddress::Family::V6;
  s.ip = ip;
  s.port = port;
  return {TransportAddress::Ip{s}};
}

constexpr std::uint64_t now = 1'800'000'000;

AddressRecord record_of(const Key& key, std::uint64_t seq = 7) {
  return {NodeAddress{key.id, {relay("https://relay.example.org/"), v4(203, 0, 114, 5, 4433)}}, seq, now};
}

TEST(AddressRecord, SignedRecordVerifiesAgainstItsKey) {
  auto key = key_from(1);
  auto bytes = sign_record(record_of(key), key.seed);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_LE(bytes->size(), max_record_size);
  auto got = verify_record(*bytes, key.id, now + 60);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, record_of(key));
  EXPECT_EQ(decode_record(*bytes).value(), record_of(key));
}

TEST(AddressRecord, SigningRefusesAnotherKeyAndOversize) {
  auto key = key_from(1);
  auto other = key_from(2);
  EXPECT_EQ(sign_record(record_of(key), other.seed).error().text(), "the device key does not match the record's id");

  auto big = record_of(key);
  big.addr.addrs = {relay("https://relay.example.org/" + std::string(960, 'a'))};
  EXPECT_EQ(sign_record(big, key.seed).error().text(), "address record over 1000 bytes");
}

TEST(AddressRecord, RefusesWhatItShould) {
  auto key = key_from(1);
  auto other = key_from(2);
  const auto good = sign_record(record_of(key), key.seed).value();
  auto flipped = [&](std::size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto signed_at = [&](std::uint64_t time) {
    auto r = record_of(key);
    r.time = time;
    return sign_record(r, key.seed).value();
  };
  auto oversize = good;
  oversize.resize(max_record_size + 1, 0);
  auto trailing_body = [&] {
    // A valid signature over a body with a byte after the signing time.
    WireWriter w;
    write_node_address(w, record_of(key).addr);
    w.u64(7);
    w.u64(now);
    w.out.push_back(0);
    std::string message("tavro-address-record/1", 23);
    message.append(w.out.begin(), w.out.end());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
    std::array<std::uint8_t, 32> pk;
    crypto_sign_seed_keypair(pk.data(), secret.data(), key.seed.data());
    std::array<std::uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.data());
    w.out.insert(w.out.end(), sig.begin(), sig.end());
    return w.out;
  }();

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PeerId expected;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, key.id, "address record too short"},
      {"signature only", std::vector<std::uint8_t>(64, 0), key.id, "malformed address record: payload ends before the message is complete"},
      {"oversize", oversize, key.id, "address record over 1000 bytes"},
      {"forged relay host", flipped(44), key.id, "address record with a bad signature"},
      {"forged signature", flipped(good.size() - 1), key.id, "address record with a bad signature"},
      {"looked up another key", good, other.id, "address record of another device"},
      {"stale", signed_at(now - record_lifetime.count() - 61), key.id, "stale address record"},
      {"from the future", signed_at(now + record_clock_skew.count() + 61), key.id,
       "address record signed in the future"},
      {"bytes after the time", trailing_body, key.id,
       "malformed address record: bytes after the signing time"},
      {"truncated", std::vector<std::uint8_t>(good.begin() + 1, good.end()), key.id, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_record(c.bytes, c.expected, now + 60);
    ASSERT_FALSE(got);
    if (c.error) {
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // At the edges of freshness it still verifies.
  EXPECT_TRUE(verify_record(signed_at(now - record_lifetime.count() + 60), key.id, now + 60));
  EXPECT_TRUE(verify_record(signed_at(now + record_clock_skew.count() + 60), key.id, now + 60));
}

TEST(AddressRecord, NewestSequenceWins) {
  auto key = key_from(1);
  EXPECT_TRUE(is_newer(record_of(key, 8), record_of(key, 7)));
  EXPECT_FALSE(is_newer(record_of(key, 7), record_of(key, 7)));
  EXPECT_FALSE(is_newer(record_of(key, 6), record_of(key, 7)));
  EXPECT_EQ(next_sequence(0, 1000), 1000u);
  EXPECT_EQ(next_sequence(1000, 1000), 1001u);
  EXPECT_EQ(next_sequence(5000, 1000), 5001u);  // a clock set back still moves forward
}

TEST(PublicAddress, OnlyPublicDirectAddressesArePublished) {
  struct Case {
    const char* name;
    TransportAddress addr;
    bool is_public;
  };
  std::array<std::uint8_t, 16> global6{0x2a, 0x01, 0x04, 0xf8};
  std::array<std::uint8_t, 16> doc6{0x20, 0x01, 0x0d, 0xb8};
  std::array<std::uint8_t, 16> ula6{0xfd, 0x12};
  std::array<std::uint8_t, 16> link6{0xfe, 0x80};
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  std::array<std::uint8_t, 16> mapped_public{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8};
  std::array<std::uint8_t, 16> mapped_private{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2};
  const Case cases[] = {
      {"public v4", v4(8, 8, 8, 8, 443), true},
      {"port 0", v4(8, 8, 8, 8, 0), false},
      {"10/8", v4(10, 1, 2, 3, 1), false},
      {"172.16/12", v4(172, 31, 0, 1, 1), false},
      {"172.32 is public", v4(172, 32, 0, 1, 1), true},
      {"192.168/16", v4(192, 168, 0, 1, 1), false},
      {"loopback", v4(127, 0, 0, 1, 1), false},
      {"carrier NAT", v4(100, 64, 0, 1, 1), false},
      {"100.128 is public", v4(100, 128, 0, 1, 1), true},
      {"link-local", v4(169, 254, 1, 1, 1), false},
      {"benchmarking", v4(198, 19, 0, 1, 1), false},
      {"documentation", v4(203, 0, 113, 1, 1), false},
      {"multicast", v4(224, 0, 0, 251, 1), false},
      {"unspecified", v4(0, 0, 0, 0, 1), false},
      {"global v6", v6(global6, 1), true},
      {"documentation v6", v6(doc6, 1), false},
      {"unique local v6", v6(ula6, 1), false},
      {"link-local v6", v6(link6, 1), false},
      {"loopback v6", v6(loop6, 1), false},
      {"mapped public v4", v6(mapped_public, 1), true},
      {"mapped private v4", v6(mapped_private, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = publishable_addresses({c.addr}, false);
    EXPECT_EQ(kept.size(), c.is_public ? 1u : 0u);
  }

  const std::vector<TransportAddress> mixed{relay("https://r.example/"), v4(192, 168, 0, 2, 5000),
                                            v4(8, 8, 4, 4, 5000), {TransportAddress::Custom{{7, {1}}}}};
  EXPECT_EQ(publishable_addresses(mixed, false),
            (std::vector<TransportAddress>{relay("https://r.example/"), v4(8, 8, 4, 4, 5000)}));
  EXPECT_EQ(publishable_addresses(mixed, true),
            (std::vector<TransportAddress>{relay("https://r.example/"), v4(192, 168, 0, 2, 5000), v4(8, 8, 4, 4, 5000)}));
}

}  // namespace
}  // namespace tavro::test
