// The keys budgets are kept under, and the pool of connections that have not
// proven a key: pure, tested by tables.

#include <gtest/gtest.h>

#include <array>

#include "relay/source_pool.hpp"
#include "relay/source_prefix.hpp"

namespace tavro::relay {
namespace {

struct PrefixCase {
  const char* address;
  const char* connection;  // connection_source
  const char* rate;        // rate_source
};

TEST(RelaySourcePrefix, KeysIpv6ByPrefixAndIpv4ByAddress) {
  const PrefixCase cases[] = {
      {"203.0.113.7", "203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::", "2001:db8:1::"},
      {"2001:db8:1:2ff:ffff:ffff:ffff:ffff", "2001:db8:1:2ff::", "2001:db8:1:200::"},
      {"::1", "::", "::"},
  };
  for (const auto& c : cases) {
    auto a = asio::ip::make_address(c.address);
    EXPECT_EQ(connection_source(a).to_string(), c.connection) << c.address;
    EXPECT_EQ(rate_source(a).to_string(), c.rate) << c.address;
  }
}

TEST(RelaySourcePrefix, OneHostsAddressesShareTheirBudgetsButNeighboursDoNot) {
  auto a = asio::ip::make_address("2001:db8:0:1::a");
  auto b = asio::ip::make_address("2001:db8:0:1:ffff::b");
  auto next_lan = asio::ip::make_address("2001:db8:0:2::a");
  auto next_site = asio::ip::make_address("2001:db8:0:100::a");
  EXPECT_EQ(connection_source(a), connection_source(b));
  EXPECT_NE(connection_source(a), connection_source(next_lan));
  EXPECT_EQ(rate_source(a), rate_source(next_lan));
  EXPECT_NE(rate_source(a), rate_source(next_site));
}

struct Held {};
std::array<Held, 8> slots;
Held* client(size_t i) { return &slots.at(i); }
asio::ip::address source(const char* text) { return asio::ip::make_address(text); }

TEST(RelaySourcePool, DropsTheOldestOfTheSourceHoldingTheMost) {
  SourcePool<Held> pool;
  std::vector<SourcePool<Held>::Place> places;
  places.push_back(pool.join(client(0), source("192.0.2.1")));  // honest, oldest of all
  for (size_t i = 1; i <= 3; ++i) places.push_back(pool.join(client(i), source("198.51.100.9")));
  places.push_back(pool.join(client(4), source("192.0.2.2")));

  EXPECT_EQ(pool.to_drop_for(source("192.0.2.3"), 8, 6), std::nullopt) << "there is room";
  EXPECT_EQ(pool.to_drop_for(source("192.0.2.3"), 8, 5), client(1)) << "the greedy source's oldest, not 0";
  EXPECT_EQ(pool.to_drop_for(source("198.51.100.9"), 3, 100), client(1)) << "its own share is full";
  EXPECT_EQ(pool.to_drop_for(source("192.0.2.1"), 1, 100), client(0));

  pool.leave(places[1]);
  EXPECT_EQ(pool.to_drop_for(source("192.0.2.3"), 8, 4), client(2));
  pool.leave(places[2]);
  EXPECT_EQ(pool.to_drop_for(source("192.0.2.3"), 8, 3), client(0)) << "one each: the oldest of all";
  for (size_t i : {0, 3, 4}) pool.leave(places[i]);
  EXPECT_TRUE(pool.order.empty());
  EXPECT_TRUE(pool.by_source.empty());
  EXPECT_TRUE(pool.by_count.empty());
}

}  // namespace
}  // namespace tavro::relay
