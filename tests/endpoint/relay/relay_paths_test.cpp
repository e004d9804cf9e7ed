#include <gtest/gtest.h>

#ifdef _WIN32
#include "endpoint/thread/socket_compat.hpp"
#else
#include <netinet/in.h>
#endif

#include <cstring>

#include "endpoint/relay/paths.hpp"

namespace tavro::net {
namespace {

using namespace std::chrono_literals;

NodeId key(uint8_t n) {
  NodeId k{};
  k.fill(n);
  return k;
}

sockaddr_storage from(const asio::ip::udp::endpoint& e) {
  sockaddr_storage sa{};
  std::memcpy(&sa, e.data(), e.size());
  return sa;
}

TEST(RelayPaths, EachRelayAndKeyPairHasItsOwnStableAddress) {
  RelayPaths paths(8, 60s);
  auto t = RelayPaths::Clock::now();
  auto a = paths.address_for("r1:443", key(1), t);
  auto b = paths.address_for("r1:443", key(2), t);
  auto c = paths.address_for("r2:443", key(1), t);
  auto a_again = paths.address_for("r1:443", key(1), t);
  ASSERT_TRUE(a && b && c && a_again);
  EXPECT_EQ(std::memcmp(&*a, &*a_again, sizeof(sockaddr_in6)), 0);
  EXPECT_NE(std::memcmp(&*a, &*b, sizeof(sockaddr_in6)), 0);
  EXPECT_NE(std::memcmp(&*a, &*c, sizeof(sockaddr_in6)), 0);
  const RelayPath* found = paths.find(*c, t);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->relay, "r2:443");
  EXPECT_EQ(found->key, key(1));
  EXPECT_EQ(paths.size(), 3u);
}

TEST(RelayPaths, SyntheticAddressesAreNeverRealOnesAndRealOnesNeverSynthetic) {
  RelayPaths paths(8, 60s);
  auto a = paths.address_for("r:443", key(1), RelayPaths::Clock::now());
  ASSERT_TRUE(a);
  EXPECT_TRUE(is_relay_address(*a));
  EXPECT_TRUE(is_relay_address(relay_local_address()));
  for (const char* real : {"127.0.0.1", "::1", "198.18.0.1", "2001:db8::1", "100:0:0:1::1", "::ffff:1.2.3.4"}) {
    asio::ip::udp::endpoint e(asio::ip::make_address(real), 443);
    EXPECT_FALSE(is_relay_address(from(e))) << real;
    EXPECT_FALSE(is_relay_address(e)) << real;
  }
  // The local side and addresses no slot was given name no path.
  EXPECT_EQ(paths.find(relay_local_address(), RelayPaths::Clock::now()), nullptr);
  asio::ip::udp::endpoint unknown(asio::ip::make_address("100::1:0:0:7"), 1);
  EXPECT_EQ(paths.find(from(unknown), RelayPaths::Clock::now()), nullptr);
}

TEST(RelayPaths, AFullTableRefusesNewPairsUntilASlotHasBeenIdleLongEnough) {
  RelayPaths paths(2, 60s);
  auto t = RelayPaths::Clock::now();
  auto a = paths.address_for("r:443", key(1), t);
  auto b = paths.address_for("r:443", key(2), t);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(paths.address_for("r:443", key(3), t + 30s));
  // Key 2 stays in use; key 1 goes quiet and its slot is reused.
  ASSERT_NE(paths.find(*b, t + 50s), nullptr);
  auto c = paths.address_for("r:443", key(3), t + 61s);
  ASSERT_TRUE(c);
  EXPECT_EQ(paths.size(), 2u);
  // The reused slot's old address names nothing now, not key 3.
  EXPECT_EQ(paths.find(*a, t + 62s), nullptr);
  const RelayPath* now = paths.find(*c, t + 62s);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->key, key(3));
  EXPECT_FALSE(paths.address_for("r:443", key(1), t + 62s));
}

}  // namespace
}  // namespace tavro::net
