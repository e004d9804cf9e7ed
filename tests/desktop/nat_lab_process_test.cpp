// Two devices, each behind a NAT of its own, with two relays on the internet
// between them: real programs in the namespaces of tests/nat_lab.hpp.

#include <regex>

#include "tests/desktop/process_fixture.hpp"
#include "tests/nat_lab.hpp"
#include "tests/relay_test_cert.hpp"

namespace tavro::test {
namespace {

struct NatLabTest : AppProcessTest {
  std::optional<TestCertificate> cert;

  void start_relays(const NatLab& lab) {
    cert = make_test_certificate(root.path, lab.relay_names);
    for (size_t i = 0; i < lab.relay_names.size(); ++i) {
      spawn("relay" + std::to_string(i),
            {TAVRO_RELAY_PROGRAM, "--listen", lab.relay_addresses[i] + ":4433", "--name", lab.relay_names[i],
             "--cert", cert->cert.string(), "--key", cert->key.string()},
            {"/usr/sbin/ip", "netns", "exec", lab.inet});
    }
  }

  Process& start_device(const std::string& device, const NatSide& side) {
    extra_env[device]["TAVRO_BIND"] = side.host_address;
    extra_env[device]["TAVRO_RELAYS"] = "https://relay1:4433/,https://relay2:4433/";
    extra_env[device]["TAVRO_RELAY_CA"] = cert->ca.string();
    return spawn(device, {TAVRO_PROGRAM, "--headless"}, {"/usr/sbin/ip", "netns", "exec", side.host});
  }
};

// The public address each relay saw the device at, from its log: relay URL
// to "IP:PORT".
std::map<std::string, std::string> public_addresses(const Process& device) {
  static const std::regex line("public address seen address=(\\S+) relay=(\\S+)");
  std::map<std::string, std::string> out;
  std::string log = device.stdout_text();
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out[(*it)[2]] = (*it)[1];
  return out;
}

std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

struct Pairing {
  NatMapping mapping;
  bool same_port_for_both_relays;
};

class NatLabPairings : public NatLabTest, public ::testing::WithParamInterface<Pairing> {};

TEST_P(NatLabPairings, DevicesLearnTheirPublicAddressesAndDeliverThroughTheRelay) {
  NatLab lab(GetParam().mapping, GetParam().mapping);
  if (!lab.why_not.empty()) GTEST_SKIP() << lab.why_not;
  start_relays(lab);
  auto& a = start_device("a", lab.a);
  auto& b = start_device("b", lab.b);
  ASSERT_TRUE(ready("a") && ready("b"));

  // Both relays answered each device, through its NAT: the NAT's outside
  // address, with one port for both relays when the mapping does not depend
  // on the destination, and two when it does.
  for (auto [device, side] : {std::pair{&a, &lab.a}, {&b, &lab.b}}) {
    ASSERT_TRUE(wait_for([&] { return public_addresses(*device).size() == 2; }, 30s)) << device->stdout_text();
    auto seen = public_addresses(*device);
    const auto& one = seen["https://relay1:4433/"];
    const auto& two = seen["https://relay2:4433/"];
    EXPECT_TRUE(one.starts_with(side->outside_address + ":")) << one;
    EXPECT_TRUE(two.starts_with(side->outside_address + ":")) << two;
    EXPECT_EQ(port_of(one) == port_of(two), GetParam().same_port_for_both_relays) << one << " and " << two;
  }

  auto [a_id, b_id] = pair("a", "b");
  ASSERT_FALSE(a_id.empty());
  auto& a_events = subscribed_events("a");
  auto& text = cli_done("b", {"send-text", a_id, "hello from behind two NATs"});
  EXPECT_EQ(*text.exit_code, 0) << text.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(a_events.stdout_text(), "hello from behind two NATs"); }));
  auto& peers = cli_done("b", {"peers"});
  EXPECT_TRUE(contains(peers.stdout_text(), a_id)) << peers.stdout_text();
  EXPECT_TRUE(contains(peers.stdout_text(), "  (relayed, ")) << peers.stdout_text();
}

INSTANTIATE_TEST_SUITE_P(Mappings, NatLabPairings,
                         ::testing::Values(Pairing{NatMapping::endpoint_independent, true},
                                           Pairing{NatMapping::random_port, false}),
                         [](const auto& info) {
                           return info.param.mapping == NatMapping::endpoint_independent ? "EndpointIndependent"
                                                                                          : "RandomPort";
                         });

}  // namespace
}  // namespace tavro::test
