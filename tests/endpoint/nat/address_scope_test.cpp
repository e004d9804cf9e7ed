#include "endpoint/nat/address_scope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavro::net {
namespace {

TEST(AddressScope, OnlyAddressesThatMeanSomethingOnTheirOwnNetworkAreLocal) {
  const struct {
    std::string address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},  {"10.0.0.1", true},      {"10.255.255.255", true},
      {"172.16.0.1", true},      {"172.31.255.1", true}, {"172.32.0.1", false},   {"172.15.255.255", false},
      {"192.168.1.20", true},    {"192.169.0.1", false}, {"100.64.0.1", true},    {"100.127.255.1", true},
      {"100.128.0.1", false},    {"169.254.10.1", true}, {"11.0.0.1", false},     {"198.18.1.2", false},
      {"203.0.113.5", false},    {"::1", true},          {"fe80::1", true},       {"fd13::2", true},
      {"fc00::1", true},         {"2001:db8::1", false}, {"2a00:1450::1", false}, {"::ffff:192.168.0.2", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_local_network_address(asio::ip::make_address(c.address)), c.local) << c.address;
}

}  // namespace
}  // namespace tavro::net
