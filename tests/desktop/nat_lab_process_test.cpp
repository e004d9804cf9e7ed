// Two devices, each behind a NAT of its own, with two relays on the internet
// between them: real programs in the namespaces of tests/support/nat_lab.hpp.

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/nat_lab.hpp"
#include "tests/support/relay_test_cert.hpp"

namespace tavro::test {
namespace {

// Adds relays and devices inside a NatLab's namespaces to the process fixture. Each test builds
// the lab, then calls start_relays, start_device for both sides, ready and pair, in that order:
// start_device reads the certificate that start_relays makes.
struct NatLabTest : AppProcessTest {
  // Empty until start_relays fills it; start_device dereferences it.
  std::optional<TestCertificate> cert;

  void start_relays(const NatLab& lab) {
    cert = make_test_certificate(root.path, lab.relay_names);
    for (size_t i = 0; i < lab.relay_names.size(); ++i) {
      // The first argument only picks the environment and the folders, as for a device; the relay
      // goes by lab.relay_names[i]. This returns without waiting for the relays to listen.
      spawn("relay" + std::to_string(i),
            {TAVRO_RELAY_PROGRAM, "--listen", lab.relay_addresses[i] + ":4433", "--metrics",
             lab.relay_addresses[i] + ":9100", "--name", lab.relay_names[i], "--cert", cert->cert.string(), "--key",
             cert->key.string()},
            {"/usr/sbin/ip", "netns", "exec", lab.inet});
    }
  }

  Process& start_device(const std::string& device, const NatSide& side) {
    extra_env[device]["TAVRO_BIND"] = side.host_address;
    extra_env[device]["TAVRO_RELAYS"] = "https://relay1:4433/,https://relay2:4433/";
    extra_env[device]["TAVRO_RELAY_CA"] = cert->ca.string();
    // Only the network is separate in the namespace. The control socket is a path in the shared
    // file system, so tavro-cli drives the device from outside without this prefix.
    return spawn(device, {TAVRO_PROGRAM, "--headless"}, {"/usr/sbin/ip", "netns", "exec", side.host});
  }

  // Datagram bytes both relays forwarded so far, read from their metrics
  // inside the internet's namespace.
  std::optional<uint64_t> relays_forwarded(const NatLab& lab) {
    // The counters run from each relay's start, so callers compare two readings. One relay that
    // cannot be read makes the whole result nullopt, never a partial sum.
    uint64_t total = 0;
    for (const auto& address : lab.relay_addresses) {
      // bash opens the TCP connection as descriptor 3 and cat copies the reply until the relay
      // closes it. A connection left open would end in wait's -1 after 60 s, and so in nullopt.
      auto& get = spawn("metrics",
                        {"/bin/bash", "-c",
                         "exec 3<>/dev/tcp/" + address +
                             "/9100 && printf 'GET /metrics HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' >&3 && cat <&3"},
                        {"/usr/sbin/ip", "netns", "exec", lab.inet});
      if (get.wait() != 0) return std::nullopt;
      // The newlines at both ends tie the match to a whole line, so a comment line that mentions
      // the metric's name does not count.
      static const std::regex line("\ntavro_relay_bytes_forwarded_total (\\d+)\n");
      std::smatch match;
      auto text = get.stdout_text();
      if (!std::regex_search(text, match, line)) return std::nullopt;
      total += std::stoull(match[1]);
    }
    return total;
  }

  std::string peers_of(const std::string& device) { return cli_done(device, {"peers"}).stdout_text(); }

  // Each try runs a new tavro-cli. The text matches a direct path to any peer, which is enough
  // here because each device has just one.
  bool goes_direct(const std::string& device) {
    return wait_for([&] { return contains(peers_of(device), "  (direct, "); }, 30s);
  }
};

// A file of `size` bytes that no compressor shortens.
std::filesystem::path make_file(const std::filesystem::path& path, size_t size) {
  // Seeded with the size: the same size gives the same bytes in each run.
  std::mt19937_64 generator(size);
  // 131072 words of 8 bytes, 1 MiB a block.
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& word : block) word = generator();
    // The last block is cut to what is left: for 1.5 MiB, the second write gets 0.5 MiB.
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - written, block.size() * 8)));
  }
  // `out` closes on return, so the caller finds the whole file on disk.
  return path;
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  // cmp also fails when a file is missing. The paths stand in single quotes, so neither may
  // contain one.
  return NatLab::sh("cmp -s '" + a.string() + "' '" + b.string() + "'");
}

// The size of the largest file under `folder`, partial files included.
uintmax_t largest_file(const std::filesystem::path& folder) {
  uintmax_t largest = 0;
  std::error_code ec;
  // The folder may change during the walk, so iteration errors end it instead of throwing. A
  // folder that does not exist yet gives 0.
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) largest = std::max(largest, it->file_size(ec));
  return largest;
}

// The public address each relay saw the device at, from its log: relay URL
// to "IP:PORT".
std::map<std::string, std::string> public_addresses(const Process& device) {
  static const std::regex line("public address seen address=(\\S+) relay=(\\S+)");
  std::map<std::string, std::string> out;
  std::string log = device.stdout_text();
  // A later line for the same relay replaces the earlier one, so a size of 2 means that both
  // relays answered, not that two lines were logged.
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out[(*it)[2]] = (*it)[1];
  return out;
}

std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// One NAT behaviour, used on both sides, with the outcome expected of it.
struct Pairing {
  NatMapping mapping;
  bool same_port_for_both_relays;
  bool ends_direct;
  size_t file_size;
};

class NatLabPairings : public NatLabTest, public ::testing::WithParamInterface<Pairing> {};

TEST_P(NatLabPairings, DevicesFindTheirPathAndDeliverAFileByteForByte) {
  NatLab lab(GetParam().mapping, GetParam().mapping);
  if (!lab.why_not.empty()) GTEST_SKIP() << lab.why_not;
  start_relays(lab);
  // These references survive later spawns: `processes` grows, but it holds pointers to the Process
  // objects.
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
  // Subscribed before the text is sent, or its event could pass unseen.
  auto& a_events = subscribed_events("a");
  auto& text = cli_done("b", {"send-text", a_id, "hello from behind two NATs"});
  EXPECT_EQ(*text.exit_code, 0) << text.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(a_events.stdout_text(), "hello from behind two NATs"); }));
  if (GetParam().ends_direct) {
    // Each NAT lets the other's probes in once its own went out.
    ASSERT_TRUE(goes_direct("b")) << peers_of("b") << b.stdout_text();
    EXPECT_TRUE(goes_direct("a")) << peers_of("a") << a.stdout_text();
  }

  // Read only now, so that pairing, the text and the search for a direct path do not count towards
  // the file.
  auto before = relays_forwarded(lab);
  ASSERT_TRUE(before);
  auto file = make_file(root.path / "big.bin", GetParam().file_size);
  auto& sent = cli_done("b", {"send", a_id, file.string()});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stdout_text() << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("a") / "big.bin"); }));
  EXPECT_TRUE(same_bytes(file, receive_folder("a") / "big.bin"));
  auto after = relays_forwarded(lab);
  ASSERT_TRUE(after);
  auto peers = peers_of("b");
  EXPECT_TRUE(contains(peers, a_id)) << peers;
  if (GetParam().ends_direct) {
    EXPECT_TRUE(contains(peers, "  (direct, ")) << peers;
    // For 64 MiB the relays may carry less than 4 MiB, which leaves room for control traffic and a
    // short spell on the relay.
    EXPECT_LT(*after - *before, GetParam().file_size / 16) << "the relays carried much of the file";
  } else {
    // Each new destination gets a new port: no probe finds its way.
    EXPECT_TRUE(contains(peers, "  (relayed, ")) << peers;
    // All of the file's bytes cross a relay at least once, and packet overhead only adds to them.
    EXPECT_GE(*after - *before, GetParam().file_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Mappings, NatLabPairings,
                         ::testing::Values(Pairing{NatMapping::endpoint_independent, true, true, 64u << 20},
                                           Pairing{NatMapping::random_port, false, false, 16u << 20}),
                         [](const auto& info) {
                           // Becomes part of the test's name, where gtest takes only letters,
                           // digits and underscores.
                           return info.param.mapping == NatMapping::endpoint_independent ? "EndpointIndependent"
                                                                                          : "RandomPort";
                         });

TEST_F(NatLabTest, WithUdpBlockedOnOneSideTheRelayOverTcpCarriesEverything) {
  NatLab lab(NatMapping::endpoint_independent, NatMapping::endpoint_independent);
  if (!lab.why_not.empty()) GTEST_SKIP() << lab.why_not;
  // Blocked before the devices start, so a never gets a UDP path that it could keep using. Side b
  // keeps its UDP.
  ASSERT_TRUE(lab.block(lab.a, "meta l4proto udp drop"));
  start_relays(lab);
  auto& a = start_device("a", lab.a);
  start_device("b", lab.b);
  ASSERT_TRUE(ready("a") && ready("b"));
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_FALSE(a_id.empty());
  auto file = make_file(root.path / "blocked.bin", 8u << 20);
  auto& sent = cli_done("b", {"send", a_id, file.string()});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stdout_text() << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("a") / "blocked.bin"); }));
  EXPECT_TRUE(same_bytes(file, receive_folder("a") / "blocked.bin"));
  EXPECT_TRUE(contains(peers_of("b"), "  (relayed, ")) << peers_of("b");
  // No relay ever saw a's UDP, so a knows no public address.
  EXPECT_FALSE(contains(a.stdout_text(), "public address seen")) << a.stdout_text();
}

TEST_F(NatLabTest, ADirectPathCutMidTransferFallsBackToTheRelayLosingNoByte) {
  NatLab lab(NatMapping::endpoint_independent, NatMapping::endpoint_independent);
  if (!lab.why_not.empty()) GTEST_SKIP() << lab.why_not;
  start_relays(lab);
  auto& a = start_device("a", lab.a);
  auto& b = start_device("b", lab.b);
  ASSERT_TRUE(ready("a") && ready("b"));
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_FALSE(a_id.empty());
  // Without a direct path first, the cut below would have nothing to interrupt.
  ASSERT_TRUE(goes_direct("b")) << peers_of("b") << b.stdout_text();

  constexpr size_t size = 128u << 20;
  auto file = make_file(root.path / "cut.bin", size);
  // cli, not cli_done: the transfer has to go on while the path is cut.
  auto& sent = cli("b", {"send", a_id, file.string()});
  // Looks through all of a's folders, so a partial file counts wherever a keeps it. The source
  // lies beside that folder and is not counted. The cut comes after 16 of 128 MiB.
  ASSERT_TRUE(wait_for([&] { return largest_file(root.path / "a") >= 16u << 20; }, 60s));
  ASSERT_TRUE(lab.block(lab.a, "meta l4proto udp drop"));
  // Longer than the usual 60 s: b must notice the dead path and then send the rest through a
  // relay.
  EXPECT_EQ(sent.wait(180s), 0) << sent.stdout_text() << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("a") / "cut.bin"); }));
  EXPECT_TRUE(same_bytes(file, receive_folder("a") / "cut.bin"));
  // Probes still go unanswered: the packets stay on the relay.
  EXPECT_TRUE(contains(peers_of("b"), "  (relayed, ")) << peers_of("b") << b.stdout_text();
  EXPECT_TRUE(contains(peers_of("a"), "  (relayed, ")) << peers_of("a") << a.stdout_text();
}

}  // namespace
}  // namespace tavro::test
