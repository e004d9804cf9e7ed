// A device that moved is found through a private DHT alone: four DHT nodes
// on the lab's "internet", the two devices' own DHT nodes joining through
// them, and the lookup service stopped before the other device looks
// (tests/desktop/relay_lab.hpp).

#include "tests/desktop/relay_lab.hpp"

namespace tavro::test {
namespace {

// The DHT's nodes live in a namespace D of their own at 198.18.0.1-4, wired
// to R; R forwards between D and the devices' namespaces but still not
// between A and B (nftables).
struct DhtMoveTest : DeviceMoveTest {
  std::string d = "tavro-relay-d" + std::to_string(getpid());

  ~DhtMoveTest() override {
    for (auto& process : processes) {
      if (process->pid > 0 && !process->exit_code) kill(process->pid, SIGKILL);
    }
    sh("ip netns del " + d);
  }

  bool wire_dht_namespace() {
    bool ok = sh("ip netns add " + d) && sh("ip -n " + net.r + " link add rd type veth peer name dr netns " + d) &&
              sh("ip -n " + net.r + " addr add 198.18.0.254/24 dev rd") && sh("ip -n " + net.r + " link set rd up") &&
              sh("ip -n " + d + " link set dr up") && sh("ip -n " + d + " link set lo up");
    for (int i = 1; i <= 4; ++i) ok = ok && sh("ip -n " + d + " addr add 198.18.0." + std::to_string(i) + "/24 dev dr");
    ok = ok && sh("ip -n " + d + " route add default via 198.18.0.254") &&
         sh("ip netns exec " + net.r + " sysctl -qw net.ipv4.ip_forward=1") &&
         sh("ip netns exec " + net.r +
            " nft 'add table inet lab; add chain inet lab forward { type filter hook forward priority 0; policy drop; }; "
            "add rule inet lab forward iifname \"rd\" accept; add rule inet lab forward oifname \"rd\" accept'");
    return ok && route_to_internet();
  }

  // Four nodes at 198.18.0.1-4, port 6881, started one after the other,
  // each joined through the first; answers the bootstrap list for the
  // devices.
  std::string start_lab_dht() {
    EXPECT_TRUE(wire_dht_namespace()) << "cannot wire the DHT's namespace";
    for (int i = 1; i <= 4; ++i) {
      std::vector<std::string> args = {TAVRO_DHT_NODE, "198.18.0." + std::to_string(i) + ":6881"};
      if (i > 1) args.push_back("198.18.0.1:6881");
      auto& node = spawn("dht", args, {"/usr/sbin/ip", "netns", "exec", d});
      EXPECT_TRUE(wait_for([&] { return contains(node.stdout_text(), "listening"); }, 30s)) << node.stderr_text();
    }
    return "198.18.0.1:6881,198.18.0.2:6881";
  }
};

TEST_F(DhtMoveTest, ADeviceThatMovedIsFoundThroughAPrivateDhtWithTheLookupServiceStopped) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  start_lookup_and_relays();
  auto bootstrap = start_lab_dht();
  for (const auto& device : {"a", "b"}) {
    extra_env[device]["TAVRO_LOOKUP"] = lookup_url;
    extra_env[device]["TAVRO_DHT"] = "1";
    extra_env[device]["TAVRO_DHT_BOOTSTRAP"] = bootstrap;
    extra_env[device]["TAVRO_DHT_PRIVATE"] = "1";
  }
  auto a_id = pair_and_move_a("address record published service=dht");
  if (HasFailure()) return;
  stop_lookup();
  expect_b_reaches_a(a_id);
  EXPECT_NE(devices["b"]->stdout_text().find("address of a paired device found through the lookup"), std::string::npos)
      << logs();
}

}  // namespace
}  // namespace tavro::test
