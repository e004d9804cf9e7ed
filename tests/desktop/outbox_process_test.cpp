// The outbox between two real programs: what is queued for a device that is
// off survives a restart of the sender and arrives once, in order, when the
// device is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/desktop/process_fixture.hpp"
#include "tests/support/free_port.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST_F(AppProcessTest, QueuedSendsWaitForTheirDeviceAcrossARestart) {
  // b keeps its port, so a finds it again after both restarted.
  extra_env["b"]["TAVRO_PORT"] = std::to_string(free_udp_port());
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  ASSERT_EQ(*cli_done("b", {"quit"}).exit_code, 0);

  std::ofstream(root.path / "first.txt") << "one";
  std::ofstream(root.path / "second.txt") << "two";
  std::ofstream(root.path / "changed.txt") << "as queued";
  std::ofstream(root.path / "cancelled.txt") << "never";
  std::vector<std::string> paths;
  for (const char* name : {"first.txt", "second.txt", "changed.txt", "cancelled.txt"})
    paths.push_back((root.path / name).string());
  std::vector<std::string> args{"send", "--queue", b_id};
  args.insert(args.end(), paths.begin(), paths.end());
  auto& queued = cli_done("a", args);
  ASSERT_EQ(*queued.exit_code, 0) << queued.stderr_text();
  EXPECT_TRUE(contains(queued.stdout_text(), "queued ")) << queued.stdout_text();

  auto& listed = cli_done("a", {"outbox"});
  ASSERT_EQ(*listed.exit_code, 0) << listed.stderr_text();
  std::smatch cancel_line;
  const std::string list = listed.stdout_text();
  ASSERT_TRUE(std::regex_search(list, cancel_line, std::regex("([0-9a-f-]{36})  .*cancelled.txt")));
  auto& cancel = cli_done("a", {"outbox", "cancel", cancel_line[1].str()});
  EXPECT_EQ(*cancel.exit_code, 0) << cancel.stderr_text();
  EXPECT_EQ(*cli_done("a", {"outbox", "cancel", cancel_line[1].str()}).exit_code, 1);
  EXPECT_FALSE(contains(cli_done("a", {"outbox"}).stdout_text(), "cancelled.txt"));
  // For scripts: one object an entry, its keys fixed.
  std::vector<Json> entries;
  std::istringstream json_lines(cli_done("a", {"outbox", "--json"}).stdout_text());
  for (std::string line; std::getline(json_lines, line);) entries.push_back(Json::parse(line));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["peer"], b_id);
  EXPECT_TRUE(entries[0]["peerName"].is_string());
  EXPECT_EQ(entries[0]["kind"], "file");
  EXPECT_EQ(entries[0]["text"], paths[0]);
  EXPECT_TRUE(entries[0]["queued"].is_number_unsigned());
  EXPECT_EQ(entries[0].size(), 6u) << entries[0];
  // A page loaded now lists what waits, as rows of the transfers list.
  auto queued_rows = nlohmann::json::parse(cli_done("a", {"call", "snapshot"}).stdout_text())["queued"];
  ASSERT_EQ(queued_rows.size(), 3u) << queued_rows.dump();
  EXPECT_EQ(queued_rows[0]["state"], "queued");
  EXPECT_EQ(queued_rows[0]["peer"], b_id);
  EXPECT_EQ(queued_rows[0]["name"], "first.txt");

  // The page's own sends to a device that is away wait in the outbox too: a
  // text at once, files once the device did not answer.
  std::ofstream(root.path / "third.txt") << "three";
  auto& text = cli_done("a", {"call", "send_text", Json{{"peer", b_id}, {"text", "later"}, {"clipboard", false}}.dump()});
  ASSERT_EQ(*text.exit_code, 0) << text.stderr_text();
  EXPECT_EQ(Json::parse(text.stdout_text()), (Json{{"queued", true}}));
  auto& cli_text = cli_done("a", {"send-text", b_id, "later too"});
  ASSERT_EQ(*cli_text.exit_code, 0) << cli_text.stderr_text();
  EXPECT_TRUE(contains(cli_text.stdout_text(), b_id + " is not reachable now; the text waits in the outbox"))
      << cli_text.stdout_text();
  auto& file = cli_done("a", {"call", "send_files", Json{{"peer", b_id}, {"paths", {(root.path / "third.txt").string()}}}.dump()});
  ASSERT_EQ(*file.exit_code, 0) << file.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(cli_done("a", {"outbox"}).stdout_text(), "third.txt"); }, 60s));

  // The sender restarts; an entry of 1970 waiting beside the others expires.
  ASSERT_EQ(*cli_done("a", {"quit"}).exit_code, 0);
  auto saved = nlohmann::json::parse(read_text(data_dir("a") / "outbox.json"));
  ASSERT_EQ(saved.size(), 6u);
  EXPECT_FALSE(contains(saved.dump(), "\"one\""));  // paths, not contents
  auto old = saved[0];
  old["id"] = "00000000-0000-4000-8000-000000000000";
  old["kind"] = "text";
  old["text"] = "too late";
  old["queued"] = 1000;
  saved.insert(saved.begin(), old);
  std::ofstream(data_dir("a") / "outbox.json") << saved.dump();
  std::ofstream(root.path / "changed.txt") << "changed after it was queued";

  auto& a = start_program("a");
  ASSERT_TRUE(ready("a"));
  start_program("b");
  ASSERT_TRUE(ready("b"));
  ASSERT_TRUE(wait_for([&] { return read_text(data_dir("a") / "outbox.json") == "[]"; }, 120s))
      << read_text(data_dir("a") / "outbox.json") << a.stdout_text() << a.stderr_text();

  EXPECT_EQ(read_text(receive_folder("b") / "first.txt"), "one");
  EXPECT_EQ(read_text(receive_folder("b") / "second.txt"), "two");
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(receive_folder("b"))) stored.push_back(entry.path().filename());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"first.txt", "second.txt", "third.txt"}));
  // Newest first: second arrived after first.
  const std::string inbox = cli_done("b", {"inbox"}).stdout_text();
  ASSERT_NE(inbox.find("second.txt"), std::string::npos) << inbox;
  EXPECT_LT(inbox.find("second.txt"), inbox.find("first.txt")) << inbox;
  EXPECT_FALSE(contains(inbox, "too late"));
  EXPECT_TRUE(contains(inbox, "text: later\n")) << inbox;
  EXPECT_TRUE(contains(inbox, "text: later too\n")) << inbox;
  const std::string log = a.stdout_text() + a.stderr_text();
  EXPECT_TRUE(contains(log, "queued too late for " + b_id + " expired: not delivered within 7 days")) << log;
  EXPECT_TRUE(contains(log, "changed.txt changed after it was queued")) << log;
}

}  // namespace
}  // namespace tavro::test
