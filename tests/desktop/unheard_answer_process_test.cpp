// A receiver that stored a file and died before its answer got out: the
// sender's tavro-cli says the file may have arrived (exit 5), and the same
// send once the receiver is started again is answered "already have it",
// with no second copy: what the receiver stored lately outlives its crash.

#include <signal.h>
#include <sodium.h>

#include <fstream>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;

// 'T' once the process is stopped.
char process_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(AppProcessTest, AFileStoredByAReceiverThatDiedBeforeAnsweringIsToldAsMayHaveArrivedAndStoredOnce) {
  // a keeps its port, so b finds it again after its restart.
  extra_env["a"]["TAVRO_PORT"] = std::to_string(free_udp_port());
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_EQ(*cli_done("a", {"quit"}).exit_code, 0);
  extra_env["a"]["LD_PRELOAD"] = STOP_AFTER_RENAME_LIBRARY;
  extra_env["a"]["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  extra_env["a"]["TAVRO_TEST_STOP_AFTER_RENAME"] = "received-files.json";
  Process& frozen = start_program("a");
  ASSERT_TRUE(ready("a"));

  const auto file = root.path / "kept.bin";
  std::vector<uint8_t> bytes(3u << 20);
  randombytes_buf(bytes.data(), bytes.size());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  auto& send = cli("b", {"send", a_id, file.string()});
  // Stored, remembered as stored, and stopped before its answer.
  ASSERT_TRUE(wait_for([&] { return process_state(frozen.pid) == 'T'; }, 60s)) << send.stdout_text();
  ASSERT_TRUE(fs::exists(receive_folder("a") / "kept.bin"));
  ::kill(frozen.pid, SIGKILL);
  frozen.wait();

  ASSERT_NE(send.wait(180s), -1) << "tavro-cli did not end";
  EXPECT_EQ(*send.exit_code, 5) << send.stdout_text() << send.stderr_text();
  EXPECT_TRUE(contains(send.stdout_text(), "kept.bin: may have arrived")) << send.stdout_text();

  extra_env["a"].erase("LD_PRELOAD");
  extra_env["a"].erase("TAVRO_TEST_STOP_AFTER_RENAME");
  Process& again_a = start_program("a");
  ASSERT_TRUE(ready("a"));
  auto& again = cli_done("b", {"send", a_id, file.string()}, 120s);
  EXPECT_EQ(*again.exit_code, 0) << again.stdout_text() << again.stderr_text();
  EXPECT_TRUE(contains(again.stdout_text(), "kept.bin: delivered")) << again.stdout_text();
  EXPECT_TRUE(wait_for([&] { return contains(again_a.stdout_text(), "already have it: kept.bin came again"); }))
      << again_a.stdout_text();
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(receive_folder("a")))
    if (entry.is_regular_file()) stored.push_back(entry.path().filename());
  EXPECT_EQ(stored, std::vector<std::string>{"kept.bin"});
}

}  // namespace
}  // namespace tavro::test
