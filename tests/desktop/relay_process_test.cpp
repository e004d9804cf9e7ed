// Devices that reach each other only through a relay, and a device that
// moves and is found again through the lookup service (tests/desktop/relay_lab.hpp).

#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "tests/desktop/relay_lab.hpp"

namespace tavro::test {
namespace {

// Returns the bytes it wrote, so a test can compare what arrives with what was sent. The stream is
// a temporary: it is flushed and closed at the end of its statement, so the file is complete on
// disk before the caller hands its path to a sender.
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

// Answers the size of the largest file, not the sum, so one growing transfer can be polled. While
// the folder does not exist yet, the error_code overload yields the end iterator instead of
// throwing, and the answer is 0.
uintmax_t partial_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  uintmax_t most = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder / ".tavro-partial", ec))
    if (entry.is_regular_file(ec)) most = std::max(most, entry.file_size(ec));
  return most;
}

TEST_F(RelayProcessTest, DevicesWithNoRouteBetweenThemPairAndSendThroughTheRelay) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  ASSERT_TRUE(start_relay_between_a_and_b());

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

// a is killed and started again; b still holds its connection to a through
// the relay. Once a's relay connection is back, the new a answers that
// connection's packets with a stateless reset, and b's next send arrives.
TEST_F(RelayProcessTest, ASendRightAfterTheReceiverRestartedArrivesThroughTheRelay) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  ASSERT_TRUE(start_relay_between_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto& before = cli_done("b", {"send-text", a_id, "before the restart"});
  ASSERT_EQ(*before.exit_code, 0) << before.stderr_text() << logs();

  Process& old_a = *devices["a"];
  ASSERT_EQ(::kill(old_a.pid, SIGKILL), 0);
  old_a.wait();
  Process& new_a = start_device("a", net.a, "198.18.1.2");
  ASSERT_TRUE(ready("a"));
  ASSERT_TRUE(wait_for([&] { return contains(new_a.stdout_text(), "relay connected"); })) << logs();
  const auto relay_back = std::chrono::steady_clock::now();
  auto& after = cli_done("b", {"send-text", a_id, "after the restart"});
  const auto took = std::chrono::steady_clock::now() - relay_back;
  EXPECT_EQ(*after.exit_code, 0) << after.stdout_text() << after.stderr_text() << logs();
  std::printf("send through the relay after the receiver's restart took %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_TRUE(contains(cli_done("a", {"inbox"}).stdout_text(), "text: after the restart"));
}

// What a command inside a namespace printed.
std::string output_of(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ::pclose(pipe);
  }
  return text;
}

// The relay is away for longer than a device's retries would take to grow
// long; a text queued meanwhile arrives soon after the relay is back, and
// the devices kept asking for it at a modest pace while it was away.
TEST_F(RelayProcessTest, AQueuedTextArrivesSoonAfterTheRelayIsBack) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  ASSERT_TRUE(start_relay_between_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_TRUE(sh("ip netns exec " + net.r +
                 " nft 'add table inet attempts { chain in { type filter hook input priority 0; "
                 "tcp dport 4433 tcp flags & (syn | ack) == syn counter; }; }'"));

  stop_relay();
  auto& queued = cli_done("b", {"send-text", a_id, "queued while the relay was away"});
  ASSERT_EQ(*queued.exit_code, 0) << queued.stderr_text() << logs();
  ASSERT_TRUE(contains(queued.stdout_text(), "waits in the outbox")) << queued.stdout_text();
  const auto away = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(away + 65s);
  const std::string counted = output_of("ip netns exec " + net.r + " nft list table inet attempts");
  std::smatch packets;
  ASSERT_TRUE(std::regex_search(counted, packets, std::regex("packets ([0-9]+)"))) << counted;
  const int attempts = std::stoi(packets[1].str());
  std::printf("connection attempts of two devices to a relay away for 65 s: %d\n", attempts);
  // Retries kept at the first quarter second would make over 500.
  EXPECT_GE(attempts, 4);
  EXPECT_LE(attempts, 2 * 45);

  start_relay();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      wait_for([&] { return contains(read_text(data_dir("a") / "inbox.json"), "queued while the relay"); }, 60s))
      << logs();
  const auto took = std::chrono::steady_clock::now() - back;
  std::printf("queued text arrived %.1f s after the relay was back\n", std::chrono::duration<double>(took).count());
  // Retries grown to half a minute would take 26 s here.
  EXPECT_LT(took, 15s) << logs();
}

TEST_F(DeviceMoveTest, ADeviceThatMovedIsFoundThroughTheLookupServiceOverHttps) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  start_lookup_and_relays();
  // Set before the devices start. start_device adds its own three variables and leaves this one
  // alone, so it also holds for a's restart after the move.
  for (const auto& device : {"a", "b"}) extra_env[device]["TAVRO_LOOKUP"] = lookup_url;
  auto a_id = pair_and_move_a("address record published");
  // The helper reports with EXPECT, which does not end the test. Without this check a failed
  // pairing would go on into waits of up to 180 s and 120 s.
  if (HasFailure()) return;
  expect_b_reaches_a(a_id);
}

// b asks only the lookup service's DNS server, as any resolver would.
TEST_F(DeviceMoveTest, ADeviceThatMovedIsFoundThroughDns) {
  if (!net.why_not.empty()) GTEST_SKIP() << net.why_not;
  start_lookup_and_relays();
  extra_env["a"]["TAVRO_LOOKUP"] = lookup_url;
  extra_env["b"]["TAVRO_LOOKUP"] = "dns://198.18.2.1:5353/lookup.test";
  auto a_id = pair_and_move_a("address record published");
  if (HasFailure()) return;
  expect_b_reaches_a(a_id);
  // Delivery alone would not show how b learned the new place; this log line ties it to the
  // lookup. The map holds b's latest process, whose output covers the whole test.
  EXPECT_NE(devices["b"]->stdout_text().find("address of a paired device found through the lookup"), std::string::npos)
      << logs();
}

}  // namespace
}  // namespace tavro::test
