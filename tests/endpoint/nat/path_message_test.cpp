#include <gtest/gtest.h>
#include <sodium.h>

#include "endpoint/nat/binding_message.hpp"
#include "endpoint/nat/path_message.hpp"

namespace tavro::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> seed(uint8_t n) {
  std::array<uint8_t, 32> s;
  s.fill(n);
  return s;
}

NodeId public_of(uint8_t n) {
  NodeId pk;
  std::array<uint8_t, 64> sk;
  auto s = seed(n);
  crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
  return pk;
}

PathKey key_between(uint8_t own, uint8_t peer) {
  auto key = path_key(seed(own), public_of(peer));
  if (!key) throw std::runtime_error("no key");
  return *key;
}

const PathTag test_tag = {1, 2, 3, 4, 5, 6, 7, 8};
const PathTransaction test_transaction = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xff, 0xfe};

std::vector<PathMessage> samples() {
  return {PathCandidates{test_tag,
                         {udp::endpoint(make_address("127.0.1.2"), 40000), udp::endpoint(make_address("127.0.0.2"), 1),
                          udp::endpoint(make_address("2001:db8::7"), 65535)}},
          PathCandidates{test_tag, {}}, PathProbe{test_transaction, test_tag},
          PathAnswer{test_transaction, udp::endpoint(make_address("127.0.2.2"), 5353)},
          PathAnswer{test_transaction, udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 443)}};
}

bool same(const PathMessage& a, const PathMessage& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<PathCandidates>(&a)) {
    auto& y = std::get<PathCandidates>(b);
    return x->tag == y.tag && x->addresses == y.addresses;
  }
  if (auto* x = std::get_if<PathProbe>(&a))
    return x->transaction == std::get<PathProbe>(b).transaction && x->reply_to == std::get<PathProbe>(b).reply_to;
  auto& x = std::get<PathAnswer>(a);
  auto& y = std::get<PathAnswer>(b);
  return x.transaction == y.transaction && x.seen_from == y.seen_from;
}

TEST(PathMessage, BothEndsDeriveOneKeyAndOpenWhatTheOtherSealed) {
  auto a_to_b = key_between(1, 2);
  auto b_to_a = key_between(2, 1);
  EXPECT_EQ(a_to_b.shared, b_to_a.shared);
  for (const auto& message : samples()) {
    auto sealed = seal_path_message(a_to_b, test_tag, message);
    auto opened = open_path_message(b_to_a, sealed);
    ASSERT_TRUE(opened) << message.index();
    EXPECT_TRUE(same(*opened, message)) << message.index();
    EXPECT_EQ(path_message_tag(sealed), test_tag);
  }
}

TEST(PathMessage, SharesTheSocketWithQuicAndStunWithoutAmbiguity) {
  auto key = key_between(1, 2);
  for (const auto& message : samples()) {
    auto sealed = seal_path_message(key, test_tag, message);
    EXPECT_TRUE(is_path_message(sealed));
    // Every QUIC packet sets the fixed bit; STUN starts with 0..3.
    EXPECT_EQ(sealed[0] & 0x40, 0);
    EXPECT_GT(sealed[0], 3);
    EXPECT_FALSE(is_binding_message(sealed));
  }
  EXPECT_FALSE(is_path_message(encode_binding_request(BindingTransaction{})));
  Bytes quic_short(1200, 0);
  quic_short[0] = 0x40 | 0x0c;
  EXPECT_FALSE(is_path_message(quic_short));
}

TEST(PathMessage, NoAnswerIsLargerThanAProbe) {
  auto key = key_between(1, 2);
  auto probe = seal_path_message(key, test_tag, PathProbe{test_transaction, test_tag});
  EXPECT_EQ(probe.size(), path_probe_size);
  for (const char* address : {"198.18.2.2", "2001:db8:1234:5678:11:2233:4455:6677"}) {
    auto answer =
        seal_path_message(key, test_tag, PathAnswer{test_transaction, udp::endpoint(make_address(address), 1)});
    EXPECT_LE(answer.size(), probe.size()) << address;
  }
}

TEST(PathMessage, AnyChangedByteOrAnotherKeyIsRefused) {
  auto key = key_between(1, 2);
  auto stranger = key_between(3, 2);
  auto sealed =
      seal_path_message(key, test_tag, PathAnswer{test_transaction, udp::endpoint(make_address("127.0.0.1"), 9)});
  EXPECT_FALSE(open_path_message(stranger, sealed));
  // The clear tag and kind are checked against their sealed copies; the
  // rest is authenticated by the seal.
  for (size_t i = 1; i < sealed.size(); ++i) {
    auto bent = sealed;
    bent[i] ^= 0x01;
    EXPECT_FALSE(open_path_message(key, bent)) << "byte " << i;
  }
  for (size_t cut : {size_t{1}, size_t{16}, sealed.size() - 1}) {
    Bytes shorter(sealed.begin(), sealed.end() - static_cast<long>(cut));
    EXPECT_FALSE(open_path_message(key, shorter)) << "cut " << cut;
  }
}

TEST(PathMessage, NoKeyForAPeerKeyThatIsNoPoint) {
  NodeId zero{};
  EXPECT_FALSE(path_key(seed(1), zero));
}

TEST(PathMessage, MalformedBodiesAreRefused) {
  auto address = [](uint8_t family) {
    Bytes a(19, 0);
    a[0] = family;
    a[1] = 10;
    a[18] = 80;
    return a;
  };
  auto candidates = [&](size_t count, uint8_t family) {
    Bytes b = {1, 1, 2, 3, 4, 5, 6, 7, 8, static_cast<uint8_t>(count)};
    for (size_t i = 0; i < count; ++i) {
      auto a = address(family);
      b.insert(b.end(), a.begin(), a.end());
    }
    return b;
  };
  Bytes probe(32, 0);
  probe[0] = 2;
  Bytes answer = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto v4 = address(4);
  answer.insert(answer.end(), v4.begin(), v4.end());
  ASSERT_TRUE(decode_path_body(candidates(8, 4)));
  ASSERT_TRUE(decode_path_body(probe));
  ASSERT_TRUE(decode_path_body(answer));

  auto probe_padded = probe;
  probe_padded.back() = 1;
  auto v4_with_junk = answer;
  v4_with_junk[20] = 1;  // past the four bytes of an IPv4 address
  auto count_says_more = candidates(2, 4);
  count_says_more[9] = 3;
  struct Case {
    const char* what;
    Bytes body;
  };
  for (const auto& c : std::vector<Case>{{"empty", {}},
                                         {"unknown kind", {9, 0, 0}},
                                         {"nine candidates", candidates(9, 4)},
                                         {"unknown family", candidates(1, 5)},
                                         {"count beyond the bytes", count_says_more},
                                         {"probe with padding", probe_padded},
                                         {"short probe", Bytes(probe.begin(), probe.end() - 1)},
                                         {"long answer", [&] { auto a = answer; a.push_back(0); return a; }()},
                                         {"IPv4 with junk after it", v4_with_junk}})
    EXPECT_FALSE(decode_path_body(c.body)) << c.what;
}

}  // namespace
}  // namespace tavro::net
