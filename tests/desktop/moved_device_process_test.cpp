// A paired device that comes back on another address, where nothing but the
// device itself can say so (no local discovery, relay or lookup): the first
// time it reaches us, what waits for it goes there, and the address it came
// from is kept.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tavro::test {
namespace {

TEST_F(AppProcessTest, AMovedDeviceGetsWhatWaitsForItOnceItReachesUs) {
  const auto old_port = free_udp_port();
  extra_env["b"]["TAVRO_PORT"] = std::to_string(old_port);
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_EQ(*cli_done("b", {"quit"}).exit_code, 0);

  std::ofstream(root.path / "waiting.txt") << "for b";
  auto& queued = cli_done("a", {"send", "--queue", b_id, (root.path / "waiting.txt").string()});
  ASSERT_EQ(*queued.exit_code, 0) << queued.stderr_text();

  auto new_port = free_udp_port();
  while (new_port == old_port) new_port = free_udp_port();
  extra_env["b"]["TAVRO_PORT"] = std::to_string(new_port);
  start_program("b");
  ASSERT_TRUE(ready("b"));
  EXPECT_FALSE(contains(read_text(data_dir("a") / "peers.json"), ":" + std::to_string(new_port) + "\""));

  const auto reached = std::chrono::steady_clock::now();
  auto& text = cli_done("b", {"send-text", a_id, "I am back"});
  ASSERT_EQ(*text.exit_code, 0) << text.stderr_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("b") / "waiting.txt"); }, 60s))
      << read_text(data_dir("a") / "outbox.json");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reached);
  std::cout << "queued file arrived " << took.count() << " ms after the moved device reached us\n";
  EXPECT_EQ(read_text(receive_folder("b") / "waiting.txt"), "for b");
  ASSERT_TRUE(wait_for([&] { return read_text(data_dir("a") / "outbox.json") == "[]"; }));

  // The new address is stored first; a's next connection goes there.
  const std::string stored = read_text(data_dir("a") / "peers.json");
  const auto new_at = stored.find("127.0.0.1:" + std::to_string(new_port));
  ASSERT_NE(new_at, std::string::npos) << stored;
  const auto old_at = stored.find("127.0.0.1:" + std::to_string(old_port));
  if (old_at != std::string::npos) {
    EXPECT_LT(new_at, old_at) << stored;
  }
}

}  // namespace
}  // namespace tavro::test
