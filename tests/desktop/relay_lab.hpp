#pragma once

// Devices that can reach each other only through a relay: each in a
// network namespace of its own, the relay in a third that both reach, no
// route between the two. Made by the test; skipped without root.

#include <fstream>
#include <map>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/relay_test_cert.hpp"

namespace tavro::test {

inline bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// R holds the relay at 198.18.1.1 (towards A) and 198.18.2.1 (towards B)
// and forwards nothing. Inside A and B, "localhost" names the relay, the
// name on its test certificate: `ip netns exec` puts /etc/netns/NAME/hosts
// in place of /etc/hosts for what it runs.
struct RelayNamespaces {
  std::string r, a, b;
  std::string why_not;

  RelayNamespaces() {
    auto tag = std::to_string(getpid());
    r = "tavro-relay-r" + tag;
    a = "tavro-relay-a" + tag;
    b = "tavro-relay-b" + tag;
    if (geteuid() != 0) {
      why_not = "network namespaces need root";
      return;
    }
    for (const auto& ns : {r, a, b}) {
      if (!sh("ip netns add " + ns)) {
        why_not = "cannot make network namespaces (ip netns add failed)";
        return;
      }
    }
    bool ok = sh("ip -n " + r + " link add ra type veth peer name va netns " + a) &&
              sh("ip -n " + r + " link add rb type veth peer name vb netns " + b) &&
              sh("ip -n " + r + " addr add 198.18.1.1/24 dev ra") && sh("ip -n " + a + " addr add 198.18.1.2/24 dev va") &&
              sh("ip -n " + r + " addr add 198.18.2.1/24 dev rb") && sh("ip -n " + b + " addr add 198.18.2.2/24 dev vb") &&
              sh("ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=0");
    for (const auto& [ns, dev] : {std::pair{r, std::string("ra")}, {r, "rb"}, {a, "va"}, {b, "vb"}})
      ok = ok && sh("ip -n " + ns + " link set " + dev + " up");
    for (const auto& ns : {r, a, b}) ok = ok && sh("ip -n " + ns + " link set lo up");
    ok = ok && write_hosts(a, "198.18.1.1") && write_hosts(b, "198.18.2.1");
    if (!ok) why_not = "cannot wire the network namespaces";
  }

  static bool write_hosts(const std::string& ns, const std::string& relay) {
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + ns, ec);
    std::ofstream out("/etc/netns/" + ns + "/hosts");
    out << relay << " localhost\n";
    return static_cast<bool>(out);
  }

  ~RelayNamespaces() {
    for (const auto& ns : {r, a, b}) {
      sh("ip netns del " + ns);
      std::error_code ec;
      std::filesystem::remove_all("/etc/netns/" + ns, ec);
    }
  }
};

struct RelayProcessTest : AppProcessTest {
  RelayNamespaces net;
  std::optional<TestCertificate> cert;
  Process* relay = nullptr;

  void start_relay() {
    relay = &spawn("relay", {TAVRO_RELAY_PROGRAM, "--listen", "0.0.0.0:4433", "--cert", cert->cert.string(), "--key",
                             cert->key.string()},
                   {"/usr/sbin/ip", "netns", "exec", net.r});
  }

  void stop_relay() {
    kill(relay->pid, SIGKILL);
    relay->wait();
  }

  std::map<std::string, Process*> devices;

  Process& start_device(const std::string& device, const std::string& ns, const std::string& address,
                        const std::string& relay = "https://localhost:4433/") {
    extra_env[device]["TAVRO_BIND"] = address;
    extra_env[device]["TAVRO_RELAYS"] = relay;
    extra_env[device]["TAVRO_RELAY_CA"] = cert->ca.string();
    auto& process = spawn(device, {TAVRO_PROGRAM, "--headless"}, {"/usr/sbin/ip", "netns", "exec", ns});
    devices[device] = &process;
    return process;
  }

  // A relay and a device on each side of it, a in 198.18.1.0/24 and b in
  // 198.18.2.0/24, each with the relay as its home; true once both answer.
  bool start_relay_between_a_and_b() {
    cert = make_test_certificate(root.path);
    start_relay();
    start_device("a", net.a, "198.18.1.2");
    start_device("b", net.b, "198.18.2.2");
    return ready("a") && ready("b");
  }

  // The devices' logs (the latest run of each), for a failure message.
  std::string logs() {
    std::string all;
    for (const auto& [name, process] : devices)
      all += "--- " + name + "\n" + process->stdout_text() + process->stderr_text();
    return all;
  }
};


// A paired device moves: it restarts on another address with another home
// relay, and the other device finds it again through an address lookup.
struct DeviceMoveTest : RelayProcessTest {
  static constexpr const char* lookup_url = "https://localhost:4435/";

  // The lookup service on its own (HTTPS on 4435, DNS on 5353 under
  // "lookup.test"), a's first home relay (4433, also b's), and a second
  // relay to move to (4434).
  void start_lookup_and_relays() {
    cert = make_test_certificate(root.path);
    lookup = &spawn("lookup", {TAVRO_RELAY_PROGRAM, "--listen", "0.0.0.0:4435", "--cert", cert->cert.string(), "--key",
                               cert->key.string(), "--lookup", (root.path / "lookup.sqlite").string(), "--dns",
                               "0.0.0.0:5353", "--zone", "lookup.test"},
                    {"/usr/sbin/ip", "netns", "exec", net.r});
    for (const char* port : {"4433", "4434"}) {
      spawn("relay", {TAVRO_RELAY_PROGRAM, "--listen", std::string("0.0.0.0:") + port, "--cert", cert->cert.string(),
                      "--key", cert->key.string()},
            {"/usr/sbin/ip", "netns", "exec", net.r});
    }
  }
  Process* lookup = nullptr;

  void stop_lookup() {
    kill(lookup->pid, SIGKILL);
    lookup->wait();
  }

  // The "internet" beyond the two links, 198.18.0.0/24, which A and B
  // reach through R.
  bool route_to_internet() {
    return sh("ip -n " + net.a + " route replace 198.18.0.0/24 via 198.18.1.1") &&
           sh("ip -n " + net.b + " route replace 198.18.0.0/24 via 198.18.2.1");
  }

  // a and b pair (a at 198.18.1.2 on the relay at 4433); a restarts at
  // 198.18.1.3 with the relay at 4434 as its home, and logs `published`
  // once it told where it is now. Answers a's id.
  std::string pair_and_move_a(const std::string& published) {
    auto* a = &start_device("a", net.a, "198.18.1.2");
    start_device("b", net.b, "198.18.2.2");
    EXPECT_TRUE(ready("a") && ready("b")) << logs();
    auto [a_id, b_id] = pair("a", "b");
    EXPECT_FALSE(a_id.empty());
    auto& before = cli_done("b", {"send-text", a_id, "before the move"});
    EXPECT_EQ(*before.exit_code, 0) << before.stderr_text();

    cli_done("a", {"call", "quit", "{}"});
    if (a->wait(30s) == -1) {
      kill(a->pid, SIGKILL);
      a->wait();
    }
    EXPECT_TRUE(sh("ip -n " + net.a + " addr del 198.18.1.2/24 dev va") &&
                sh("ip -n " + net.a + " addr add 198.18.1.3/24 dev va") && route_to_internet());
    a = &start_device("a", net.a, "198.18.1.3", "https://localhost:4434/");
    EXPECT_TRUE(ready("a"));
    // Published from the new place: only the new relay is known there.
    EXPECT_TRUE(wait_for([&] { return contains(a->stdout_text(), published); }, 60s)) << a->stdout_text();
    return a_id;
  }

  // b sends to a until a receives it; b then keeps a's new place.
  void expect_b_reaches_a(const std::string& a_id) {
    auto& a_events = subscribed_events("a");
    // b's connection to a's old place lingers until its idle timeout; a send
    // on it finds no answer. Once it is gone, b looks a up.
    std::string failures;
    ASSERT_TRUE(wait_for(
        [&] {
          auto& after = cli_done("b", {"send-text", a_id, "after the move"});
          failures += after.stderr_text();
          return *after.exit_code == 0;
        },
        180s))
        << failures << logs();
    ASSERT_TRUE(wait_for([&] { return contains(a_events.stdout_text(), "after the move"); }, 120s)) << failures;

    std::ifstream peers(data_dir("b") / "peers.json");
    std::string stored((std::istreambuf_iterator<char>(peers)), {});
    EXPECT_TRUE(contains(stored, "https://localhost:4434/")) << stored;
    EXPECT_FALSE(contains(stored, "198.18.1.2")) << stored;
  }
};

}  // namespace tavro::test
