#include "core/node/learned_address.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TransportAddress ip(std::uint16_t port) {
  return TransportAddress{TransportAddress::Ip{socket_address_of({asio::ip::make_address("127.0.0.1"), port})}};
}
TransportAddress relay(const std::string& url) { return TransportAddress{TransportAddress::Relay{url}}; }

TEST(LearnedAddress, ComesFirstAndKeepsTheRestInOrderWithinTheBound) {
  const SocketAddress learned = socket_address_of({asio::ip::make_address("127.0.0.1"), 9000});
  struct Case {
    const char* what;
    std::vector<TransportAddress> stored;
    std::vector<TransportAddress> expected;
  };
  const std::vector<Case> cases{
      {"empty entry", {}, {ip(9000)}},
      {"old port stays after the new", {ip(1000)}, {ip(9000), ip(1000)}},
      {"already held moves to the front", {ip(1000), ip(9000)}, {ip(9000), ip(1000)}},
      {"relays all stay", {relay("https://r.example/"), ip(1000)}, {ip(9000), relay("https://r.example/"), ip(1000)}},
      {"oldest direct ones drop",
       {ip(1), ip(2), ip(3), ip(4), relay("https://r.example/")},
       {ip(9000), ip(1), ip(2), ip(3), relay("https://r.example/")}},
  };
  for (const auto& c : cases) {
    NodeAddress stored{PeerId{}, c.stored};
    const NodeAddress out = with_learned_address(stored, learned);
    EXPECT_EQ(out.addrs, c.expected) << c.what;
    EXPECT_TRUE(holds_direct_address(out, learned)) << c.what;
  }
}

TEST(LearnedAddress, IPv6KeepsItsBytes) {
  const auto v6 = socket_address_of({asio::ip::make_address("::1"), 443});
  EXPECT_EQ(v6.family, SocketAddress::Family::V6);
  EXPECT_EQ(v6.ip[15], 1);
  EXPECT_EQ(v6.port, 443);
  EXPECT_FALSE(holds_direct_address(NodeAddress{PeerId{}, {ip(443)}}, v6));
}

}  // namespace
}  // namespace tavro
