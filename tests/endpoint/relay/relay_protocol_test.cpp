// The relay's framing, the key challenge and the HTTP upgrade, as both sides
// read and write them.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "endpoint/https/http_head.hpp"
#include "endpoint/relay/protocol.hpp"

namespace tavro::net::relay {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> header(uint8_t type, uint32_t length) {
  return bytes({type, int(length >> 24), int((length >> 16) & 0xFF), int((length >> 8) & 0xFF), int(length & 0xFF)});
}

Key key_of(uint8_t n) {
  Key k;
  k.fill(n);
  return k;
}

// Feeds `input` in pieces of `step` bytes and collects every frame.
Parsed<std::vector<Frame>> read_all(FrameReader& reader, std::span<const uint8_t> input, size_t step) {
  std::vector<Frame> frames;
  while (!input.empty()) {
    auto piece = input.subspan(0, std::min(step, input.size()));
    input = input.subspan(piece.size());
    while (!piece.empty()) {
      auto frame = reader.read(piece);
      if (!frame) return std::unexpected(frame.error());
      if (*frame) frames.push_back(std::move(**frame));
    }
  }
  return frames;
}

TEST(RelayFrames, EncodersWriteTheAgreedBytes) {
  Nonce nonce;
  nonce.fill(0xAB);
  auto challenge = encode_challenge(nonce);
  ASSERT_EQ(challenge.size(), 5u + 33u);
  EXPECT_EQ(std::vector<uint8_t>(challenge.begin(), challenge.begin() + 6), bytes({0x01, 0, 0, 0, 33, 1}));

  auto send = encode_send(key_of(7), bytes({0xDE, 0xAD}));
  ASSERT_TRUE(send);
  auto expected = header(0x10, 34);
  auto k = key_of(7);
  expected.insert(expected.end(), k.begin(), k.end());
  expected.push_back(0xDE);
  expected.push_back(0xAD);
  EXPECT_EQ(*send, expected);
  // The header a sender puts before a datagram it queues in place makes the
  // same frame.
  auto head = send_header(key_of(7), 2);
  ASSERT_TRUE(head);
  EXPECT_EQ(std::vector<uint8_t>(head->begin(), head->end()),
            std::vector<uint8_t>(expected.begin(), expected.end() - 2));

  EXPECT_EQ(encode_welcome(), header(0x03, 0));
  EXPECT_EQ(encode_ping({1, 2, 3, 4, 5, 6, 7, 8}), bytes({0x20, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(encode_pong({1, 2, 3, 4, 5, 6, 7, 8})[0], 0x21);
  EXPECT_EQ(encode_peer_absent(key_of(1)).size(), 5u + 32u);
}

TEST(RelayFrames, RoundTripInAnySplit) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> big(max_datagram, 0x5A);
  for (const auto& frame : {*encode_send(key_of(2), big), encode_welcome(), *encode_recv(key_of(3), bytes({9})),
                            encode_refused("replaced by a newer connection")}) {
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (size_t step : {size_t{1}, size_t{4}, size_t{5}, size_t{4096}, stream.size()}) {
    FrameReader reader;
    auto frames = read_all(reader, stream, step);
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 4u) << "step " << step;
    EXPECT_EQ(reader.buffered(), 0u);
    auto send = parse_send((*frames)[0].payload);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->key, key_of(2));
    EXPECT_EQ(send->datagram.size(), max_datagram);
    EXPECT_EQ((*frames)[1].type, 0x03);
    EXPECT_TRUE((*frames)[1].payload.empty());
    auto recv = parse_recv((*frames)[2].payload);
    ASSERT_TRUE(recv);
    EXPECT_EQ(recv->key, key_of(3));
    EXPECT_EQ(*parse_refused((*frames)[3].payload), "replaced by a newer connection");
  }
}

TEST(RelayFrames, LengthLimitIsExactAndCheckedBeforeAllocating) {
  FrameReader at_limit;
  auto head = header(0x10, max_frame_payload);
  std::vector<uint8_t> full = head;
  full.resize(head.size() + max_frame_payload, 1);
  auto ok = read_all(at_limit, full, full.size());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 1u);

  for (uint32_t length : {uint32_t(max_frame_payload + 1), 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    FrameReader reader;
    auto over = header(0x10, length);
    std::span<const uint8_t> input(over);
    auto result = reader.read(input);
    ASSERT_FALSE(result) << length;
    EXPECT_NE(result.error().find("relay frame too large (" + std::to_string(length) + " bytes"), std::string::npos)
        << result.error();
  }
}

TEST(RelayFrames, TruncatedFrameStaysPending) {
  auto frame = *encode_send(key_of(1), bytes({1, 2, 3}));
  frame.pop_back();
  FrameReader reader;
  auto frames = read_all(reader, frame, 3);
  ASSERT_TRUE(frames);
  EXPECT_TRUE(frames->empty());
  EXPECT_EQ(reader.buffered(), frame.size());
}

TEST(RelayFrames, AStalledFrameHoldsOnlyWhatArrived) {
  auto frame = *encode_send(key_of(1), std::vector<uint8_t>(60'000, 7));
  FrameReader reader;
  std::span<const uint8_t> start(frame.data(), frame_header_size + 100);
  auto none = reader.read(start);
  ASSERT_TRUE(none && !*none);
  EXPECT_LT(reader.reserved(), 1024u) << "the header's length was allocated before the body came";
  std::span<const uint8_t> rest(frame.begin() + frame_header_size + 100, frame.end());
  auto whole = reader.read(rest);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->payload.size(), frame.size() - frame_header_size);
}

// A relay forwards packets through reused buffers: what it reads and what it
// writes are the same bytes as with fresh ones, and only small room is kept.
TEST(RelayFrames, ReusedRoomCarriesTheSameFrames) {
  std::vector<uint8_t> reused(3000, 0xEE);  // leftovers of a longer frame
  ASSERT_TRUE(encode_recv_into(reused, key_of(3), bytes({1, 2, 3})));
  EXPECT_EQ(reused, encode_recv(key_of(3), bytes({1, 2, 3})).value());
  EXPECT_FALSE(encode_recv_into(reused, key_of(3), {}));

  FrameReader reader;
  std::vector<uint8_t> stream = encode_recv(key_of(1), std::vector<uint8_t>(1200, 7)).value();
  auto second = encode_recv(key_of(2), bytes({9})).value();
  stream.insert(stream.end(), second.begin(), second.end());
  std::span<const uint8_t> input(stream);
  auto first = reader.read(input).value().value();
  const auto room = first.payload.capacity();
  reader.reuse(std::move(first.payload));
  EXPECT_EQ(reader.reserved(), room);
  auto next = reader.read(input).value().value();
  EXPECT_EQ(next.payload, std::vector<uint8_t>(second.begin() + frame_header_size, second.end()));
  // Room for a large frame is let go.
  reader.reuse(std::vector<uint8_t>(65'000));
  EXPECT_EQ(reader.reserved(), 0u);
}

TEST(RelayFrames, KnownTypes) {
  for (int t : {0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x20, 0x21}) {
    EXPECT_TRUE(known_frame_type(static_cast<uint8_t>(t))) << t;
  }
  for (int t : {0x00, 0x05, 0x13, 0x22, 0xFF}) EXPECT_FALSE(known_frame_type(static_cast<uint8_t>(t))) << t;
}

struct BadPayload {
  const char* name;
  std::function<bool(std::span<const uint8_t>)> parses;
  std::vector<uint8_t> payload;
};

TEST(RelayFrames, PayloadsOfTheWrongShapeAreRefused) {
  auto ok = [](auto parsed) { return parsed.has_value(); };
  std::vector<uint8_t> k(32, 1);
  auto with = [&](std::initializer_list<int> tail) {
    auto v = k;
    for (int b : tail) v.push_back(static_cast<uint8_t>(b));
    return v;
  };
  std::vector<BadPayload> cases = {
      {"challenge short", [&](auto p) { return ok(parse_challenge(p)); }, std::vector<uint8_t>(32, 1)},
      {"challenge version 2", [&](auto p) { return ok(parse_challenge(p)); }, std::vector<uint8_t>(33, 2)},
      {"auth short", [&](auto p) { return ok(parse_auth(p)); }, std::vector<uint8_t>(95, 0)},
      {"auth long", [&](auto p) { return ok(parse_auth(p)); }, std::vector<uint8_t>(97, 0)},
      {"send without datagram", [&](auto p) { return ok(parse_send(p)); }, k},
      {"send short key", [&](auto p) { return ok(parse_send(p)); }, std::vector<uint8_t>(31, 0)},
      {"send datagram too large", [&](auto p) { return ok(parse_send(p)); }, std::vector<uint8_t>(32 + 65'536, 0)},
      {"recv without datagram", [&](auto p) { return ok(parse_recv(p)); }, k},
      {"peer absent long", [&](auto p) { return ok(parse_peer_absent(p)); }, with({0})},
      {"ping short", [&](auto p) { return ok(parse_ping(p)); }, std::vector<uint8_t>(7, 0)},
      {"refused too long", [&](auto p) { return ok(parse_refused(p)); }, std::vector<uint8_t>(257, 'a')},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.parses(c.payload)) << c.name;

  EXPECT_FALSE(encode_send(key_of(1), {}));
  EXPECT_FALSE(send_header(key_of(1), 0));
  EXPECT_FALSE(send_header(key_of(1), max_datagram + 1));
  EXPECT_TRUE(send_header(key_of(1), max_datagram));
  EXPECT_FALSE(encode_recv(key_of(1), std::vector<uint8_t>(max_datagram + 1, 0)));
}

TEST(RelayFrames, RefusalReasonIsCutAtACharacterBoundary) {
  std::string reason(255, 'a');
  reason += "\xC3\xA9";  // é straddles the 256-byte limit
  auto frame = encode_refused(reason);
  EXPECT_EQ(frame.size(), 5u + 255u);
  EXPECT_EQ(encode_refused(std::string(300, 'b')).size(), 5u + 256u);
}

class RelayAuth : public ::testing::Test {
 protected:
  std::array<uint8_t, 32> seed{};
  Nonce nonce{};
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    seed.fill(0x42);
    nonce.fill(0x17);
  }
};

TEST_F(RelayAuth, SignedMessageIsContextNameAndNonce) {
  auto message = auth_message("Relay.Example.COM", nonce);
  std::string expected_text = std::string("tavro relay auth v1") + '\0' + "relay.example.com" + '\0';
  std::vector<uint8_t> expected(expected_text.begin(), expected_text.end());
  expected.insert(expected.end(), nonce.begin(), nonce.end());
  EXPECT_EQ(message, expected);
}

TEST_F(RelayAuth, OnlyTheRightSignatureForThisServerAndNonceVerifies) {
  auto auth = sign_auth(seed, "relay.example.com", nonce);
  Key expected_key;
  std::array<uint8_t, 64> secret;
  crypto_sign_seed_keypair(expected_key.data(), secret.data(), seed.data());
  EXPECT_EQ(auth.key, expected_key);
  EXPECT_TRUE(verify_auth(auth, "relay.example.com", nonce));
  EXPECT_TRUE(verify_auth(auth, "RELAY.example.com", nonce));

  Nonce other_nonce = nonce;
  other_nonce[31] ^= 1;
  auto flipped = auth;
  flipped.signature[10] ^= 0x01;
  auto other_key = auth;
  other_key.key = sign_auth({}, "relay.example.com", nonce).key;

  EXPECT_FALSE(verify_auth(auth, "other.example.com", nonce)) << "signature for another server name";
  EXPECT_FALSE(verify_auth(auth, "relay.example.com", other_nonce)) << "signature for another nonce";
  EXPECT_FALSE(verify_auth(flipped, "relay.example.com", nonce)) << "damaged signature";
  EXPECT_FALSE(verify_auth(other_key, "relay.example.com", nonce)) << "someone else's key";
  EXPECT_FALSE(verify_auth(AuthPayload{}, "relay.example.com", nonce)) << "all-zero key and signature";

  auto frame = encode_auth(auth.key, auth.signature);
  auto parsed = parse_auth(std::span<const uint8_t>(frame).subspan(frame_header_size));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_auth(*parsed, "relay.example.com", nonce));
}

TEST(RelayHttp, RequestAndResponseOfTheUpgrade) {
  auto request = upgrade_request("relay.example.com:8443");
  EXPECT_EQ(request,
            "GET /relay HTTP/1.1\r\nHost: relay.example.com:8443\r\nConnection: Upgrade\r\nUpgrade: "
            "tavro-relay/1\r\n\r\n");
  EXPECT_EQ(http::find_head_end(request + "extra"), request.size());
  EXPECT_FALSE(http::find_head_end("GET /relay HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(parse_upgrade_request(request), RequestTarget::relay);
  EXPECT_TRUE(parse_upgrade_response(switching_protocols_response()));
  EXPECT_EQ(parse_upgrade_request("GET /health HTTP/1.1\r\nHost: r\r\n\r\n"), RequestTarget::health);
  EXPECT_TRUE(health_response().ends_with("\r\n\r\nok\n"));
  EXPECT_TRUE(error_response(503).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
}

struct RequestCase {
  const char* name;
  std::string head;
  int status;
};

TEST(RelayHttp, BadRequestsGetTheirStatus) {
  std::string up = "Connection: Upgrade\r\nUpgrade: tavro-relay/1\r\n";
  std::vector<RequestCase> cases = {
      {"not http", "hello\r\n\r\n", 400},
      {"post", "POST /relay HTTP/1.1\r\nHost: r\r\n" + up + "\r\n", 400},
      {"no host", "GET /relay HTTP/1.1\r\n" + up + "\r\n", 400},
      {"two hosts", "GET /relay HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + up + "\r\n", 400},
      {"bare line feeds", "GET /relay HTTP/1.1\nHost: r\n\r\n\r\n", 400},
      {"folded field", "GET /relay HTTP/1.1\r\nHost: r\r\n folded\r\n" + up + "\r\n", 400},
      {"field without colon", "GET /relay HTTP/1.1\r\nHost r\r\n" + up + "\r\n", 400},
      {"control character", "GET /relay HTTP/1.1\r\nHost: r\x01\r\n" + up + "\r\n", 400},
      {"http 2", "GET /relay HTTP/2.0\r\nHost: r\r\n" + up + "\r\n", 400},
      {"extra space", "GET  /relay HTTP/1.1\r\nHost: r\r\n" + up + "\r\n", 400},
      {"no end", "GET /relay HTTP/1.1\r\nHost: r\r\n", 400},
      {"too long", "GET /relay HTTP/1.1\r\nHost: r\r\nX: " + std::string(9000, 'a') + "\r\n" + up + "\r\n", 400},
      {"other path", "GET /other HTTP/1.1\r\nHost: r\r\n" + up + "\r\n", 404},
      {"relay with query", "GET /relay?x=1 HTTP/1.1\r\nHost: r\r\n" + up + "\r\n", 404},
      {"no upgrade", "GET /relay HTTP/1.1\r\nHost: r\r\n\r\n", 426},
      {"websocket", "GET /relay HTTP/1.1\r\nHost: r\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 426},
      {"no connection upgrade", "GET /relay HTTP/1.1\r\nHost: r\r\nUpgrade: tavro-relay/1\r\n\r\n", 426},
      {"http 1.0 relay", "GET /relay HTTP/1.0\r\n" + up + "\r\n", 426},
  };
  for (const auto& c : cases) {
    auto result = parse_upgrade_request(c.head);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.status) << c.name;
  }
  // Field names and tokens are case-insensitive; Connection may list more.
  EXPECT_EQ(parse_upgrade_request("GET /relay HTTP/1.1\r\nhost: r\r\nconnection: keep-alive, UPGRADE\r\n"
                                  "UPGRADE:   Tavro-Relay/1  \r\n\r\n"),
            RequestTarget::relay);
}

TEST(RelayHttp, UnexpectedAnswersNameWhatCame) {
  struct Case {
    std::string head;
    const char* error;
  };
  std::vector<Case> cases = {
      {error_response(503), "relay answered HTTP 503 Service Unavailable"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "relay answered HTTP 200 OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "relay switched to another protocol"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavro-relay/1\r\n\r\n", "relay switched to another protocol"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "relay sent a malformed HTTP answer"},
      {"HTTP/1.1 1x1 Hm\r\n\r\n", "relay sent a malformed HTTP answer"},
  };
  for (const auto& c : cases) {
    auto result = parse_upgrade_response(c.head);
    ASSERT_FALSE(result) << c.head;
    EXPECT_EQ(result.error(), c.error);
  }
}

}  // namespace
}  // namespace tavro::net::relay
