// Two devices that can reach each other only through a relay: each in a
// network namespace of its own, the relay in a third that both reach, no
// route between the two. Made by the test; skipped without root.

#include <sodium.h>

#include <fstream>
#include <map>

#include "tests/desktop/process_fixture.hpp"
#include "tests/relay_test_cert.hpp"

namespace tavro::test {
namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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

  // The devices' logs (the latest run of each), for a failure message.
  std::string logs() {
    std::string all;
    for (const auto& [name, process] : devices)
      all += "--- " + name + "\n" + process->stdout_text() + process->stderr_text();
    return all;
  }
};

std::vector<uint8_t> random_file(const std::filesystem::path& path, size_t size) {
  std::vector<uint8_t> bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(size));
  return bytes;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uintmax_t partial_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  uintmax_t most = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder / ".tavro-partial", ec))
    if (entry.is_regular_file(ec)) most = std::max(most, entry.file_size(ec));
  return most;
}

TEST_F(RelayProcessTest, DevicesWithNoRouteBetweenThemPairAndSendThroughTheRelay) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  cert = make_test_certificate(root.path);
  start_relay();
  start_device("a", net.a, "198.18.1.2");
  start_device("b", net.b, "198.18.2.2");
  ASSERT_TRUE(ready("a") && ready("b"));

  // The code names a's relay: its one address b can reach.
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_FALSE(a_id.empty());
  auto& peers = cli_done("b", {"peers"});
  EXPECT_TRUE(contains(peers.stdout_text(), a_id + "  linux  ")) << peers.stdout_text();
  EXPECT_TRUE(contains(peers.stdout_text(), "  (relayed, ")) << peers.stdout_text();

  auto& a_events = subscribed_events("a");
  auto& text = cli_done("b", {"send-text", a_id, "hello through the relay"});
  EXPECT_EQ(*text.exit_code, 0) << text.stderr_text();
  EXPECT_EQ(text.stdout_text(), "") << "not delivered at once\n" << logs();
  ASSERT_TRUE(wait_for([&] { return contains(a_events.stdout_text(), "hello through the relay"); })) << logs();

  // 64 MiB, and the relay restarted while it travels.
  const auto file = root.path / "big.bin";
  const auto sent_bytes = random_file(file, 64u << 20);
  auto& send = cli("b", {"send", a_id, file.string()});
  ASSERT_TRUE(wait_for([&] { return partial_bytes(receive_folder("a")) > (4u << 20); }, 60s))
      << send.stdout_text() << send.stderr_text();
  stop_relay();
  start_relay();
  ASSERT_NE(send.wait(120s), -1) << "the send did not end";
  EXPECT_EQ(*send.exit_code, 0) << send.stdout_text() << send.stderr_text();
  EXPECT_TRUE(contains(send.stdout_text(), "big.bin: delivered")) << send.stdout_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("a") / "big.bin"); }));
  EXPECT_TRUE(read_bytes(receive_folder("a") / "big.bin") == sent_bytes);
}

// A paired device moves: it restarts on another address with another home
// relay. The other finds it again through the address lookup service that
// the first relay also runs, over HTTPS, and keeps the new address.
TEST_F(RelayProcessTest, ADeviceThatMovedIsFoundThroughTheAddressLookup) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  cert = make_test_certificate(root.path);
  spawn("relay", {TAVRO_RELAY_PROGRAM, "--listen", "0.0.0.0:4433", "--cert", cert->cert.string(), "--key",
                  cert->key.string(), "--lookup", (root.path / "lookup.sqlite").string()},
        {"/usr/sbin/ip", "netns", "exec", net.r});
  spawn("relay", {TAVRO_RELAY_PROGRAM, "--listen", "0.0.0.0:4434", "--cert", cert->cert.string(), "--key",
                  cert->key.string()},
        {"/usr/sbin/ip", "netns", "exec", net.r});
  for (const auto& device : {"a", "b"}) extra_env[device]["TAVRO_LOOKUP"] = "https://localhost:4433/";
  auto* a = &start_device("a", net.a, "198.18.1.2");
  start_device("b", net.b, "198.18.2.2");
  ASSERT_TRUE(ready("a") && ready("b"));
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_FALSE(a_id.empty());
  auto& before = cli_done("b", {"send-text", a_id, "before the move"});
  EXPECT_EQ(*before.exit_code, 0) << before.stderr_text();

  cli_done("a", {"call", "quit", "{}"});
  if (a->wait(30s) == -1) {
    kill(a->pid, SIGKILL);
    a->wait();
  }
  ASSERT_TRUE(sh("ip -n " + net.a + " addr del 198.18.1.2/24 dev va") &&
              sh("ip -n " + net.a + " addr add 198.18.1.3/24 dev va"));
  a = &start_device("a", net.a, "198.18.1.3", "https://localhost:4434/");
  ASSERT_TRUE(ready("a"));
  // Published from the new place: only the new relay is known there.
  ASSERT_TRUE(wait_for([&] { return contains(a->stdout_text(), "address record published"); }, 60s))
      << a->stdout_text();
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
      << failures;
  ASSERT_TRUE(wait_for([&] { return contains(a_events.stdout_text(), "after the move"); }, 120s)) << failures;

  std::ifstream peers(data_dir("b") / "peers.json");
  std::string stored((std::istreambuf_iterator<char>(peers)), {});
  EXPECT_TRUE(contains(stored, "https://localhost:4434/")) << stored;
  EXPECT_FALSE(contains(stored, "198.18.1.2")) << stored;
}

}  // namespace
}  // namespace tavro::test
