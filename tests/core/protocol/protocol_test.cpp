#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/base/hex.hpp"
#include "core/protocol/protocol.hpp"
#include "tests/core/node/pair_flood_frame.hpp"
#include "tests/core/protocol/memory_stream.hpp"

namespace tavro {
namespace {

using test::MemoryStream;
using test::run;

std::vector<std::uint8_t> unhex(std::string_view spaced) {
  std::string compact;
  for (char c : spaced)
    if (c != ' ') compact += static_cast<char>(std::tolower(c));
  return hex_decode_lower(compact).value();
}

// The public key of the all-zero seed.
const std::string valid_key_hex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

PeerId valid_id() { return parse_peer_id(valid_key_hex).value(); }

TEST(Frames, ExamplesByteForByteBothWays) {
  struct Case {
    const char* name;
    std::variant<Request, Response> message;
    const char* frame;
  };
  const Case cases[] = {
      {"Ok", Response{Response::Ok{}}, "00 00 00 01 01"},
      {"Rejected BadRequest", Response{Response::Rejected{ErrorCode::BadRequest}}, "00 00 00 02 04 07"},
      {"Accept 300", Response{Response::Accept{300}}, "00 00 00 03 02 AC 02"},
      {"Content Link abc", Request{Request::Content{ContentKind::Link, "abc"}}, "00 00 00 06 01 01 03 61 62 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream out;
    std::visit([&](const auto& m) { ASSERT_TRUE(run(write_message(out, m))); }, c.message);
    EXPECT_EQ(out.output, unhex(c.frame));

    MemoryStream in{unhex(c.frame)};
    if (std::holds_alternative<Request>(c.message)) {
      auto got = run(read_request(in));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(encode(*got), encode(std::get<Request>(c.message)));
    } else {
      auto got = run(read_response(in));
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(debug_render(*got), debug_render(std::get<Response>(c.message)));
    }
  }
}

TEST(Frames, LimitIsExactOnBothSides) {
  std::vector<std::uint8_t> at_limit(max_frame_payload, 0x5a);
  MemoryStream out;
  ASSERT_TRUE(run(write_frame(out, at_limit)));
  MemoryStream in{out.output};
  auto read = run(read_frame(in));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, at_limit);

  std::vector<std::uint8_t> over(max_frame_payload + 1);
  MemoryStream refused;
  auto w = run(write_frame(refused, over));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "frame too large");
  EXPECT_TRUE(refused.output.empty());

  // Only the header is sent: the reader must refuse before reading on.
  MemoryStream header_only{{0x00, 0x20, 0x00, 0x01}};
  auto r = run(read_frame(header_only));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "frame too large (2097153 bytes)");
}

TEST(Frames, StreamEndingInsideAFrameFails) {
  MemoryStream in{{0x00, 0x00, 0x00, 0x05, 0x01}};
  EXPECT_FALSE(run(read_frame(in)));
  MemoryStream short_header{{0x00, 0x00}};
  EXPECT_FALSE(run(read_frame(short_header)));
}

TEST(Frames, BufferGrowsWithTheBytesThatArrive) {
  // A header announcing the limit and three bytes: the buffer asked for is
  // one step, not the announced length.
  std::size_t granted = 0;
  auto count = [&granted](std::size_t bytes) {
    granted += bytes;
    return true;
  };
  MemoryStream cut{{0x00, 0x20, 0x00, 0x00, 1, 2, 3}};
  EXPECT_FALSE(run(read_frame(cut, count)));
  EXPECT_EQ(granted, frame_read_step);

  // A whole frame asks for exactly its length, in steps.
  granted = 0;
  std::vector<std::uint8_t> whole(max_frame_payload, 0x11);
  MemoryStream out;
  ASSERT_TRUE(run(write_frame(out, whole)));
  MemoryStream in{out.output};
  auto read = run(read_frame(in, count));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, whole);
  EXPECT_EQ(granted, max_frame_payload);

  // A refused step fails the frame.
  MemoryStream refused{out.output};
  auto none = run(read_frame(refused, [](std::size_t) { return false; }));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "too many requests waiting");
}

TEST(Addresses, DuplicatesDropInFirstSeenOrder) {
  auto ip = [](std::uint8_t last, std::uint16_t port) {
    return TransportAddress{TransportAddress::Ip{SocketAddress{SocketAddress::Family::V4, {10, 0, 0, last}, port}}};
  };
  const TransportAddress relay{TransportAddress::Relay{"https://relay.example.net./"}};
  const TransportAddress custom{TransportAddress::Custom{CustomAddress{7, {1, 2}}}};
  const TransportAddress custom_other{TransportAddress::Custom{CustomAddress{7, {1, 3}}}};
  std::vector<TransportAddress> list = {ip(1, 5), ip(2, 5), ip(1, 5), relay, ip(1, 6), relay,
                                        custom, custom_other, custom, ip(2, 5)};
  keep_distinct_addresses(list);
  const std::vector<TransportAddress> expected = {ip(1, 5), ip(2, 5), relay, ip(1, 6), custom, custom_other};
  EXPECT_EQ(list, expected);
}

TEST(Addresses, APeersLongListKeepsItsFirstDistinctAddressesOnly) {
  auto ipv4 = [](std::uint8_t third, std::size_t last, std::uint16_t port) {
    SocketAddress a{SocketAddress::Family::V4, {10, 0, third, static_cast<std::uint8_t>(last)}, port};
    return TransportAddress{TransportAddress::Ip{a}};
  };
  // The largest Pair request a peer can send: every address distinct, far
  // more than a device has.
  std::array<std::uint8_t, 32> key{};
  const auto key_bytes = hex_decode_lower(valid_key_hex);
  ASSERT_TRUE(key_bytes && key_bytes->size() == key.size());
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  auto frame = test::pair_frame_full_of_addresses(key);
  ASSERT_TRUE(frame);
  auto request = decode_request(std::span<const std::uint8_t>(*frame).subspan(4));
  ASSERT_TRUE(request) << request.error().text();
  const auto& addrs = std::get<Request::Pair>(request->value).addr.addrs;
  ASSERT_EQ(addrs.size(), max_addresses_per_device);
  const TransportAddress last_kept = ipv4(0, max_addresses_per_device - 1, 1);
  EXPECT_EQ(addrs.back(), last_kept);

  // Duplicates do not count against the limit.
  std::vector<TransportAddress> list;
  for (std::size_t i = 0; i < 3 * max_addresses_per_device; ++i) list.push_back(ipv4(1, i / 2, 9));
  keep_distinct_addresses(list);
  ASSERT_EQ(list.size(), max_addresses_per_device);
  const TransportAddress last_distinct = ipv4(1, max_addresses_per_device - 1, 9);
  EXPECT_EQ(list.back(), last_distinct);
}

std::string id_hex() { return valid_key_hex; }

TEST(Decoding, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    bool request;
    std::string payload_hex;
    const char* error;
  };
  const std::vector<Case> cases = {
      // Accept offsets: u64 allows 10 bytes with only 1 bit in the 10th.
      {"u64 longer than 10 bytes", false, "02 ff ff ff ff ff ff ff ff ff 81 00",
       "u64 LEB128 value is longer than 10 bytes"},
      {"u64 overflowing", false, "02 ff ff ff ff ff ff ff ff ff 02", "u64 LEB128 value overflows"},
      // Enumeration indexes are u32: 5 bytes, 4 bits in the 5th.
      {"u32 longer than 5 bytes", false, "80 80 80 80 80 00", "u32 LEB128 value is longer than 5 bytes"},
      {"u32 overflowing", false, "80 80 80 80 10", "u32 LEB128 value overflows"},
      // A port is u16: 3 bytes, 2 bits in the 3rd.
      {"u16 longer than 3 bytes", true,
       "00" + std::string(64, '0') + "00 00" + id_hex() + "01 01 00 7f000001 80 80 80 00",
       "u16 LEB128 value is longer than 3 bytes"},
      {"u16 overflowing", true, "00" + std::string(64, '0') + "00 00" + id_hex() + "01 01 00 7f000001 ff ff 04",
       "u16 LEB128 value overflows"},
      {"boolean 2", true, "02" + std::string(32, '1') + "00 00" + std::string(64, '2') + "02",
       "invalid boolean byte 2"},
      {"request index 6", true, "06", "unknown Request variant index 6"},
      {"response index 8", false, "08", "unknown Response variant index 8"},
      {"content kind 3", true, "01 03 00", "unknown ContentKind variant index 3"},
      {"device kind 6", false, "00 01 61 06", "unknown DeviceKind variant index 6"},
      {"error code 8", false, "04 08", "unknown ErrorCode variant index 8"},
      {"invalid UTF-8", true, "01 00 02 c3 28", "string is not valid UTF-8"},
      {"overlong UTF-8", true, "01 00 02 c0 af", "string is not valid UTF-8"},
      {"UTF-8 surrogate", true, "01 00 03 ed a0 80", "string is not valid UTF-8"},
      {"string longer than payload", true, "01 00 05 61 62", "payload ends before the message is complete"},
      {"empty payload", true, "", "payload ends before the message is complete"},
      {"offer too short", true, "02 00 01", "payload ends before the message is complete"},
      {"id not on the curve", true, "00" + std::string(64, '0') + "00 00 02" + std::string(62, '0') + "00",
       "not a valid Ed25519 public key"},
      {"relay not an absolute URL", true,
       "00" + std::string(64, '0') + "00 00" + id_hex() + "01 00 09 72656c61792e636f6d",
       "invalid relay URL \"relay.com\""},
      {"address index 3", true, "00" + std::string(64, '0') + "00 00" + id_hex() + "01 03",
       "unknown TransportAddr variant index 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = unhex(c.payload_hex);
    if (c.request) {
      auto got = decode_request(payload);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      auto got = decode_response(payload);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Decoding, AcceptedOddities) {
  // Trailing bytes after a complete Content request are ignored.
  auto content = decode_request(unhex("01 00 02 68 69 ff ff ff"));
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(std::get<Request::Content>(content->value).text, "hi");

  // A NodeAddress with no addresses is the id followed by a single zero byte.
  NodeAddress empty{valid_id(), {}};
  WireWriter w;
  write_node_address(w, empty);
  EXPECT_EQ(w.out, unhex(id_hex() + "00"));
  WireReader r{w.out};
  auto back = read_node_address(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);

  // Non-minimal LEB128 within the width is still a number.
  auto accept = decode_response(unhex("02 ac 82 80 00"));
  ASSERT_TRUE(accept);
  EXPECT_EQ(std::get<Response::Accept>(accept->value).offset, 300u);
}

TEST(Decoding, RoundTripsEveryVariant) {
  SocketAddress v4{SocketAddress::Family::V4, {127, 0, 0, 2}, 4433};
  SocketAddress v6{SocketAddress::Family::V6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535};
  NodeAddress addr{valid_id(),
                   {TransportAddress{TransportAddress::Relay{"https://relay.example.net./"}},
                    TransportAddress{TransportAddress::Ip{v4}}, TransportAddress{TransportAddress::Ip{v6}},
                    TransportAddress{TransportAddress::Custom{CustomAddress{7, {1, 2, 3}}}}}};
  std::array<std::uint8_t, 32> secret{};
  secret.fill(9);
  const Request requests[] = {
      Request{Request::Pair{secret, DeviceInfo{"Ayşe's \"PC\"", DeviceKind::Linux}, addr}},
      Request{Request::Content{ContentKind::Clipboard, "x\ny"}},
      Request{Request::FileOffer{{1, 2, 3}, "a b.txt", 1ull << 40, secret, true}},
      Request{Request::FileOffer{{1, 2, 3}, "again.txt", 5, secret, false, std::array<std::uint8_t, 16>{9, 9}}},
      Request{Request::Content{ContentKind::Text, "named", ContentId{7}}},
  };
  for (const auto& request : requests) {
    auto bytes = encode(request);
    auto back = decode_request(bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(encode(*back), bytes);
  }
  auto again = decode_request(encode(requests[3]));
  EXPECT_EQ(std::get<Request::FileOffer>(again->value).earlier, (std::array<std::uint8_t, 16>{9, 9}));
  EXPECT_EQ(std::get<Request::FileOffer>(decode_request(encode(requests[2]))->value).earlier, std::nullopt);
  auto pair = decode_request(encode(requests[0]));
  EXPECT_EQ(std::get<Request::Pair>(pair->value).addr, addr);

  // Duplicate addresses collapse to one, the first position kept.
  WireWriter w;
  w.fixed(addr.id.bytes);
  w.u64(2);
  w.variant(1), w.variant(0), w.fixed(std::array<std::uint8_t, 4>{1, 2, 3, 4}), w.u16(5);
  w.variant(1), w.variant(0), w.fixed(std::array<std::uint8_t, 4>{1, 2, 3, 4}), w.u16(5);
  WireReader r{w.out};
  EXPECT_EQ(read_node_address(r)->addrs.size(), 1u);
}

// A Content request may name its item after the text (tag 01, 16 bytes);
// bytes after the text that are not that extension stay ignored.
TEST(Decoding, ContentCarriesItsOptionalId) {
  const std::string id_hex = "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff";
  struct Case {
    const char* name;
    std::string payload;
    bool has_id;
  };
  const Case cases[] = {
      {"with id", "01 00 02 68 69 01 " + id_hex, true},
      {"with id and more after it", "01 00 02 68 69 01 " + id_hex + " 07", true},
      {"no extension", "01 00 02 68 69", false},
      {"id cut short", "01 00 02 68 69 01 00 11 22", false},
      {"another tag", "01 00 02 68 69 02 " + id_hex, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_request(unhex(c.payload));
    ASSERT_TRUE(decoded) << decoded.error().text();
    const auto& content = std::get<Request::Content>(decoded->value);
    EXPECT_EQ(content.text, "hi");
    ASSERT_EQ(content.id.has_value(), c.has_id);
    if (c.has_id) {
      EXPECT_EQ(hex_encode(*content.id), "00112233445566778899aabbccddeeff");
    }
  }
  Request::Content named{ContentKind::Text, "hi", ContentId{}};
  named.id->fill(0xab);
  EXPECT_EQ(encode(Request{named}), unhex("01 00 02 68 69 01 ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab"));
}

TEST(DebugRendering, MatchesTheUnexpectedResponseForm) {
  EXPECT_EQ(debug_render(Response{Response::Accept{42}}), "Accept { offset: 42 }");
  EXPECT_EQ(debug_render(Response{Response::Rejected{ErrorCode::HashMismatch}}), "Rejected { reason: HashMismatch }");
  EXPECT_EQ(debug_render(Response{Response::Paired{DeviceInfo{"Ann \"A\"\n", DeviceKind::Windows}}}),
            "Paired { device: DeviceInfo { name: \"Ann \\\"A\\\"\\n\", kind: Windows } }");
  EXPECT_EQ(debug_render(Response{Response::Done{}}), "Done");
  EXPECT_EQ(debug_render(Response{Response::Ok{}}), "Ok");
}

}  // namespace
}  // namespace tavro
