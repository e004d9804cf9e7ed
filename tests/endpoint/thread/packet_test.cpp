// Raw datagrams from outside QUIC's happy path: an unknown version, packets
// for connections that do not exist, and a handshake beyond the connection
// limit.

#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

class PacketTest : public EndpointTest {
 protected:
  Endpoint server = bind_or_die(loopback_config(1));
  asio::io_context raw_io;
  asio::ip::udp::socket raw{raw_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  // Sends `bytes` to the server and returns its answer, if any within 1 s.
  std::optional<std::vector<uint8_t>> exchange(const std::vector<uint8_t>& bytes) {
    raw.send_to(asio::buffer(bytes), server.address().direct.at(0));
    std::vector<uint8_t> reply(2048);
    std::optional<std::vector<uint8_t>> out;
    raw.async_receive(asio::buffer(reply), [&](std::error_code ec, size_t n) {
      if (!ec) out = std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(n));
    });
    raw_io.run_for(1s);
    raw_io.restart();
    return out;
  }
};

TEST_F(PacketTest, AnUnknownVersionGetsVersionNegotiationListingVersionOne) {
  // Long header, version 0x1a2a3a4a, DCID and SCID of 8 bytes, padded to 1200.
  std::vector<uint8_t> initial = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  initial.resize(1200);
  auto reply = exchange(initial);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 7u + 8 + 8 + 4);
  EXPECT_TRUE((*reply)[0] & 0x80);
  EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 1, reply->begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Our SCID comes back as its DCID.
  EXPECT_EQ((*reply)[5], 8);
  EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 6, reply->begin() + 14), (std::vector<uint8_t>(8, 9)));
  bool lists_v1 = false;
  for (size_t at = 6 + 8 + 1 + 8; at + 4 <= reply->size(); at += 4)
    lists_v1 |= std::vector<uint8_t>(reply->begin() + static_cast<long>(at), reply->begin() + static_cast<long>(at) + 4) ==
                std::vector<uint8_t>{0, 0, 0, 1};
  EXPECT_TRUE(lists_v1);
}

TEST_F(PacketTest, APacketForAnUnknownConnectionGetsAShorterStatelessReset) {
  std::vector<uint8_t> short_header(100, 0x55);
  short_header[0] = 0x41;
  auto reply = exchange(short_header);
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->size(), short_header.size());
  EXPECT_GE(reply->size(), 21u);
  EXPECT_EQ((*reply)[0] & 0xc0, 0x40);  // looks like a short-header packet
}

TEST_F(PacketTest, GarbageIsIgnoredAndTheEndpointKeepsWorking) {
  EXPECT_FALSE(exchange({0x00}));
  EXPECT_FALSE(exchange({0xc0, 0, 0, 0, 1}));
  auto client = bind_or_die(loopback_config(2));
  auto [c, s] = connect_pair(client, server);
  EXPECT_EQ(s.remote_id(), client.id());
}

TEST_F(EndpointTest, HandshakesBeyondTheConnectionLimitAreIgnored) {
  auto server_config = loopback_config(1);
  server_config.max_connections = 1;
  auto server = bind_or_die(server_config);
  auto first_config = loopback_config(2);
  auto second_config = loopback_config(3);
  second_config.handshake_timeout = 1s;
  auto first = bind_or_die(first_config);
  auto second = bind_or_die(second_config);
  auto [c, s] = connect_pair(first, server);
  auto refused = run(second.connect(server.address(), test_alpn));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetErrorKind::unreachable);
  EXPECT_NE(refused.error().message.find("handshake timed out"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(c.is_closed());
}

}  // namespace
}  // namespace tavro::net::testing
