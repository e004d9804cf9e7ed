#pragma once

// A small internet in network namespaces, made by the test and removed when
// it goes; tests that use it skip without root.
//
//   hostA (10.0.1.2) - natA (10.0.1.1 | 198.18.1.2) -+
//                                                    inet (198.18.0.1, 198.18.0.2: relays)
//   hostB (10.0.2.2) - natB (10.0.2.1 | 198.18.2.2) -+
//
// Each NAT masquerades what leaves towards "inet" and, as home routers do,
// drops inbound packets that belong to no flow started from inside, to the
// hosts behind it and to itself. Its
// mapping is endpoint-independent (Linux keeps a flow's source port when it
// is free, so one socket keeps one public port whatever it talks to) or
// random per flow (every new destination sees another port: a "hard" NAT).
// Inside hostA and hostB the names relay1 and relay2 stand for the two relay
// addresses: `ip netns exec` puts /etc/netns/NAME/hosts in place of
// /etc/hosts for what it runs.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavro::test {

enum class NatMapping { endpoint_independent, random_port };

struct NatSide {
  std::string host;  // namespace of the device
  std::string nat;   // namespace of its NAT
  std::string host_address;     // the device's own address
  std::string outside_address;  // the NAT's address on the internet
};

class NatLab {
 public:
  NatSide a, b;
  std::string inet;
  std::vector<std::string> relay_addresses = {"198.18.0.1", "198.18.0.2"};
  std::vector<std::string> relay_names = {"relay1", "relay2"};
  std::string why_not;  // empty when the lab stands

  NatLab(NatMapping mapping_a, NatMapping mapping_b) {
    auto tag = std::to_string(getpid());
    a = {"tavro-hostA" + tag, "tavro-natA" + tag, "10.0.1.2", "198.18.1.2"};
    b = {"tavro-hostB" + tag, "tavro-natB" + tag, "10.0.2.2", "198.18.2.2"};
    inet = "tavro-inet" + tag;
    if (geteuid() != 0) {
      why_not = "network namespaces need root";
      return;
    }
    if (!sh("command -v nft")) {
      why_not = "nft is not installed (scripts/install-deps installs nftables)";
      return;
    }
    for (const auto& ns : {a.host, a.nat, inet, b.nat, b.host}) {
      if (!sh("ip netns add " + ns)) {
        why_not = "cannot make network namespaces (ip netns add failed)";
        return;
      }
      made_.push_back(ns);
    }
    bool ok = sh("ip -n " + inet + " link set lo up") && sh("ip -n " + inet + " addr add 198.18.0.1/32 dev lo") &&
              sh("ip -n " + inet + " addr add 198.18.0.2/32 dev lo") &&
              sh("ip netns exec " + inet + " sysctl -qw net.ipv4.ip_forward=1") && wire(a, "1", mapping_a) &&
              wire(b, "2", mapping_b);
    if (!ok) why_not = "cannot wire the NAT lab";
  }

  ~NatLab() {
    for (const auto& ns : made_) {
      sh("ip netns del " + ns);
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns, ec);
    }
  }

  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // Runs a shell command; whether it succeeded.
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  // Adds an nftables rule to the NAT's forward chain, ahead of the rest
  // (for example "meta l4proto udp drop").
  bool block(const NatSide& side, const std::string& rule) const {
    return sh("ip netns exec " + side.nat + " nft insert rule inet lab forward " + rule);
  }

 private:
  std::vector<std::string> made_;

  bool wire(const NatSide& side, const std::string& n, NatMapping mapping) {
    const std::string inside = "10.0." + n + ".1";
    const std::string inet_side = "198.18." + n + ".1";
    const std::string link = "to" + n;  // the internet's end of the NAT's outside link
    const std::string masquerade = mapping == NatMapping::random_port ? "masquerade fully-random" : "masquerade";
    const std::string rules =
        "table inet lab {\n"
        "  chain postrouting { type nat hook postrouting priority srcnat; oifname \"out\" " + masquerade + "; }\n"
        "  chain forward { type filter hook forward priority filter; policy drop;\n"
        "    ct state established,related accept\n"
        "    iifname \"in\" accept\n"
        "  }\n"
        // Unasked packets to the NAT's own address are dropped too, before
        // they are tracked: a tracked one would hold the outside port, and
        // the NAT would move the inside flow that later takes it elsewhere.
        "  chain input { type filter hook input priority filter; policy accept;\n"
        "    iifname \"out\" ct state new drop\n"
        "  }\n"
        "}\n";
    const std::string rules_file = "/tmp/" + side.nat + ".nft";
    std::ofstream(rules_file) << rules;
    bool ok =
        sh("ip -n " + side.host + " link add host type veth peer name in netns " + side.nat) &&
        sh("ip -n " + side.nat + " link add out type veth peer name " + link + " netns " + inet) &&
        sh("ip -n " + side.host + " addr add " + side.host_address + "/24 dev host") &&
        sh("ip -n " + side.nat + " addr add " + inside + "/24 dev in") &&
        sh("ip -n " + side.nat + " addr add " + side.outside_address + "/24 dev out") &&
        sh("ip -n " + inet + " addr add " + inet_side + "/24 dev " + link);
    for (const auto& [ns, dev] : {std::pair{side.host, std::string("host")}, {side.host, "lo"}, {side.nat, "in"},
                                  {side.nat, "out"}, {side.nat, "lo"}, {inet, link}})
      ok = ok && sh("ip -n " + ns + " link set " + dev + " up");
    ok = ok && sh("ip -n " + side.host + " route add default via " + inside) &&
         sh("ip -n " + side.nat + " route add default via " + inet_side) &&
         sh("ip netns exec " + side.nat + " sysctl -qw net.ipv4.ip_forward=1") &&
         sh("ip netns exec " + side.nat + " nft -f " + rules_file);
    std::filesystem::remove(rules_file);
    if (!ok) return false;
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + side.host, ec);
    std::ofstream hosts("/etc/netns/" + side.host + "/hosts");
    for (size_t i = 0; i < relay_names.size(); ++i) hosts << relay_addresses[i] << " " << relay_names[i] << "\n";
    return static_cast<bool>(hosts);
  }
};

}  // namespace tavro::test
