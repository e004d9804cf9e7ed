#include <gtest/gtest.h>

#include "endpoint/nat/binding_message.hpp"

namespace tavro::net {
namespace {

using asio::ip::make_address;
using Bytes = std::vector<uint8_t>;

const BindingTransaction rfc5769_transaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 section 2.2 and 2.3: sample answers from another implementation,
// with SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT around the address.
const Bytes rfc5769_v4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91,
    0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes rfc5769_v6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

TEST(BindingMessage, ReadsTheAddressFromAnotherImplementationsAnswers) {
  EXPECT_EQ(decode_binding_answer(rfc5769_v4, rfc5769_transaction),
            asio::ip::udp::endpoint(make_address("192.0.2.1"), 32853));
  EXPECT_EQ(decode_binding_answer(rfc5769_v6, rfc5769_transaction),
            asio::ip::udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
}

TEST(BindingMessage, WritesTheAddressAsTheStandardDoes) {
  auto answer = encode_binding_answer(rfc5769_transaction, {make_address("192.0.2.1"), 32853});
  const Bytes attribute = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  ASSERT_EQ(answer.size(), 32u);
  EXPECT_EQ(Bytes(answer.begin() + 20, answer.end()), attribute);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0x01, 0x01, 0x00, 0x0c}));
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 20), Bytes(rfc5769_v4.begin() + 4, rfc5769_v4.begin() + 20));
}

TEST(BindingMessage, AnAnswerIsNeverLargerThanItsRequest) {
  auto request = encode_binding_request(rfc5769_transaction);
  EXPECT_EQ(request.size(), binding_request_size);
  EXPECT_TRUE(is_binding_message(request));
  EXPECT_EQ(decode_binding_request(request), rfc5769_transaction);
  for (const char* address : {"198.18.0.7", "::ffff:198.18.0.7", "2001:db8::1"}) {
    asio::ip::udp::endpoint seen(make_address(address), 61000);
    auto answer = encode_binding_answer(rfc5769_transaction, seen);
    EXPECT_LE(answer.size(), request.size()) << address;
    auto decoded = decode_binding_answer(answer, rfc5769_transaction);
    ASSERT_TRUE(decoded) << address;
    EXPECT_EQ(decoded->port(), 61000);
    // An IPv4 peer seen on a dual-stack socket is told its IPv4 address.
    EXPECT_EQ(decoded->address().to_string(), std::string(address).starts_with("::ffff:") ? "198.18.0.7" : address);
  }
}

TEST(BindingMessage, RefusesWhatIsNotAWellFormedMessageOfItsKind) {
  auto request = encode_binding_request(rfc5769_transaction);
  auto answer = encode_binding_answer(rfc5769_transaction, {make_address("192.0.2.1"), 1});
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes long_request = request;
  long_request[3] = static_cast<uint8_t>(long_request[3] + 4);
  long_request.insert(long_request.end(), {0x00, 0x26, 0x00, 0x00});
  Bytes too_long = request;
  too_long.resize(600, 0);
  too_long[2] = static_cast<uint8_t>((600 - 20) >> 8);
  too_long[3] = static_cast<uint8_t>(600 - 20);
  too_long[22] = static_cast<uint8_t>((600 - 24) >> 8);
  too_long[23] = static_cast<uint8_t>(600 - 24);

  EXPECT_TRUE(decode_binding_request(long_request)) << "another attribute is fine";
  const std::pair<const char*, Bytes> bad_requests[] = {
      {"a QUIC short header", with(request, 0, 0x40)},
      {"a QUIC long header", with(request, 0, 0xc0)},
      {"wrong cookie", with(request, 4, 0x22)},
      {"length beyond the datagram", with(request, 3, static_cast<uint8_t>(request[3] + 4))},
      {"length not a multiple of four", with(request, 3, static_cast<uint8_t>(request[3] - 1))},
      {"attribute beyond the message", with(request, 23, 0xff)},
      {"cut short", cut(request, 30)},
      {"only a header's worth", cut(request, 19)},
      {"an answer", answer},
      {"longer than any request we take", too_long},
  };
  for (const auto& [why, bytes] : bad_requests) EXPECT_FALSE(decode_binding_request(bytes)) << why;

  BindingTransaction other = rfc5769_transaction;
  other[11] ^= 1;
  EXPECT_FALSE(decode_binding_answer(answer, other)) << "another transaction";
  EXPECT_FALSE(decode_binding_answer(request, rfc5769_transaction)) << "a request";
  EXPECT_FALSE(decode_binding_answer(with(answer, 25, 0x03), rfc5769_transaction)) << "unknown family";
  EXPECT_FALSE(decode_binding_answer(with(answer, 23, 0x04), rfc5769_transaction)) << "IPv4 with a short address";
  EXPECT_FALSE(decode_binding_answer(cut(answer, 28), rfc5769_transaction)) << "cut short";
  Bytes no_address = encode_binding_request(rfc5769_transaction);
  no_address[0] = 0x01;
  no_address[1] = 0x01;
  EXPECT_FALSE(decode_binding_answer(no_address, rfc5769_transaction)) << "no address in it";
}

}  // namespace
}  // namespace tavro::net
