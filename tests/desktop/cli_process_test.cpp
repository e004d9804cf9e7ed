// tavro-cli as scripts and installers use it, against real programs: exit
// codes, waiting for the program to end.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/app/identity.hpp"
#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

struct CliProcessTest : AppProcessTest {
  // What `process` printed, one JSON object a line; a line that is not JSON
  // fails the test.
  static std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      EXPECT_TRUE(json.is_object()) << line;
      out.push_back(std::move(json));
    }
    return out;
  }

  static std::vector<std::string> keys(const nlohmann::json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  }

  std::filesystem::path file_holding(const std::string& name, const std::string& bytes) {
    std::ofstream(root.path / name, std::ios::binary) << bytes;
    return root.path / name;
  }

  // The id of the newest transfer of `name` the events show running with
  // some bytes through, once there is one.
  static std::string running_transfer(const Process& events, const std::string& name) {
    std::string id;
    wait_for([&] {
      for (const auto& e : json_lines(events.stdout_text()))
        if (e.value("type", "") == "transfer" && e.value("name", "") == name && e.value("state", "") == "running" &&
            e.value("bytes", 0ull) > 0)
          id = e.value("id", "");
      return !id.empty();
    });
    return id;
  }

  // The events' last "transfer" event of transfer `id`, once it has ended.
  static nlohmann::json transfer_end(const Process& events, const std::string& id) {
    nlohmann::json end;
    wait_for([&] {
      for (const auto& e : json_lines(events.stdout_text()))
        if (e.value("type", "") == "transfer" && e.value("id", "") == id && e.value("state", "") != "running") end = e;
      return !end.is_null();
    });
    return end;
  }
};

TEST_F(CliProcessTest, HelpVersionAndUsageWithoutAProgram) {
  for (const char* flag : {"-h", "--help", "help"}) {
    auto& help = cli_done("a", {flag});
    EXPECT_EQ(*help.exit_code, 0) << flag;
    EXPECT_TRUE(help.stdout_text().starts_with("usage: tavro-cli [--data-dir DIR] COMMAND [ARGS...]\n")) << flag;
    EXPECT_TRUE(contains(help.stdout_text(), "\n  send-text PEER [TEXT | -]\n"));
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"send", "-h"}, {"help", "send"}, {"send", "x", "--help"}}) {
    auto& help = cli_done("a", args);
    EXPECT_EQ(*help.exit_code, 0);
    EXPECT_TRUE(help.stdout_text().starts_with("usage: tavro-cli send [--json] [--queue] PEER PATH...\n"));
    EXPECT_TRUE(contains(help.stdout_text(), "With --json: one object per line"));
  }
  auto& version = cli_done("a", {"--version"});
  EXPECT_EQ(*version.exit_code, 0);
  EXPECT_EQ(version.stdout_text(), "tavro-cli 0.1.0\n");

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{}, "usage: tavro-cli [--data-dir DIR] COMMAND"},
      {{"--bogus"}, "tavro-cli: unknown option --bogus\n"},
      {{"frobnicate"}, "tavro-cli: no command frobnicate\n"},
      {{"peers", "extra"}, "usage: tavro-cli peers [--json]\n"},
      {{"send-text"}, "usage: tavro-cli send-text PEER [TEXT | -]\n"},
      {{"--data-dir"}, "tavro-cli: --data-dir needs a folder\n"},
  };
  for (const auto& [args, text] : refused) {
    auto& p = cli_done("a", args);
    EXPECT_EQ(*p.exit_code, 2) << text;
    EXPECT_TRUE(contains(p.stderr_text(), text)) << p.stderr_text();
  }
  // With nothing running every command that needs the program says so.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"peers"}, {"inbox", "--json"}, {"send-text", "x", "y"}}) {
    auto& p = cli_done("a", args);
    EXPECT_EQ(*p.exit_code, 3) << args.front();
    EXPECT_TRUE(contains(p.stderr_text(), "Tavro is not running for ")) << p.stderr_text();
  }
}

// Devices by the start of their id or by name, and one text for each way
// of naming none or several.
TEST_F(CliProcessTest, DevicesByPrefixOrNameAndWhyNone) {
  start_program("a");
  start_program("b");
  start_program("c");
  ASSERT_TRUE(ready("a") && ready("b") && ready("c"));
  auto& b_events = subscribed_events("b");
  auto [a_id, b_id] = pair("a", "b");
  auto c_id = pair("a", "c").second;
  // The prefix the program prints at start.
  auto& by_prefix = cli_done("a", {"send-text", b_id.substr(0, 8), "by prefix"});
  EXPECT_EQ(*by_prefix.exit_code, 0) << by_prefix.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(b_events.stdout_text(), "\"text\":\"by prefix\""); }));

  // b and c are both named after this machine.
  const std::string name = device_name();
  const std::string stranger = random_peer_id();
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"send-text", name, "x"}, "tavro-cli: " + name + " matches more than one paired device:\n"},
      {{"send-text", a_id.substr(0, 10), "x"}, "tavro-cli: " + a_id.substr(0, 10) + " is this device itself\n"},
      {{"send-text", a_id, "x"}, "tavro-cli: " + a_id + " is this device itself\n"},
      {{"send-text", stranger, "x"}, "tavro-cli: no paired device has the id " + stranger + "\n"},
      {{"send-text", "tablet", "x"}, "tavro-cli: no paired device is named tablet\n"},
      {{"unpair", stranger}, "tavro-cli: nothing to unpair: no paired device has the id " + stranger + "\n"},
      {{"unpair", "00000000"}, "tavro-cli: nothing to unpair: no paired device has an id starting with 00000000\n"},
  };
  for (const auto& [args, text] : refused) {
    auto& p = cli_done("a", args);
    EXPECT_EQ(*p.exit_code, 1) << text;
    EXPECT_TRUE(p.stderr_text().starts_with(text)) << p.stderr_text();
  }
  auto& ambiguous = cli_done("a", {"send-text", name, "x"});
  EXPECT_TRUE(contains(ambiguous.stderr_text(), "\n  " + b_id + "  " + name + "\n")) << ambiguous.stderr_text();
  EXPECT_TRUE(contains(ambiguous.stderr_text(), "\n  " + c_id + "  " + name + "\n")) << ambiguous.stderr_text();

  // b forgets a; a still holds b, and hears that b no longer knows it.
  auto& forgot = cli_done("b", {"unpair", a_id.substr(0, 12)});
  EXPECT_EQ(*forgot.exit_code, 0) << forgot.stderr_text();
  auto& unknown_to_b = cli_done("a", {"send-text", b_id.substr(0, 8), "after"});
  EXPECT_EQ(*unknown_to_b.exit_code, 1);
  EXPECT_EQ(unknown_to_b.stderr_text(),
            "tavro-cli: " + name + " no longer has this device paired; pair the two again\n");
}

// Texts from standard input, up to the content limit and exactly as read;
// the inbox shows each on one line, and as JSON as it is.
TEST_F(CliProcessTest, TextsFromStandardInputAndTheInboxOneItemALine) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  const std::string text = "first line\nsecond\ttabbed \\n not a break\r\n";
  auto& piped = cli_done_reading("a", {"send-text", b_id.substr(0, 8)}, file_holding("note.txt", text));
  EXPECT_EQ(*piped.exit_code, 0) << piped.stderr_text();
  // Over the 128 KiB an argument may hold, up to the 1 MiB the program takes.
  const std::string at_limit(1'048'576, 'x');
  auto& big = cli_done_reading("a", {"send-text", b_id, "-"}, file_holding("big.txt", at_limit));
  EXPECT_EQ(*big.exit_code, 0) << big.stderr_text();
  auto& over = cli_done_reading("a", {"send-text", b_id}, file_holding("over.txt", at_limit + "y"));
  EXPECT_EQ(*over.exit_code, 1);
  EXPECT_EQ(over.stderr_text(), "tavro-cli: the text on standard input is over the content limit of 1 MiB\n");

  auto& inbox = cli_done("b", {"inbox"});
  EXPECT_EQ(*inbox.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream shown(inbox.stdout_text());
  for (std::string line; std::getline(shown, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << inbox.stdout_text();
  EXPECT_TRUE(lines[0].ends_with("  text: " + std::string(1'048'576, 'x')));
  EXPECT_TRUE(lines[1].ends_with("  text: first line\\nsecond\\ttabbed \\\\n not a break\\r\\n")) << lines[1];

  auto& json = cli_done("b", {"inbox", "--json"});
  EXPECT_EQ(*json.exit_code, 0);
  auto items = json_lines(json.stdout_text());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(keys(items[1]), (std::vector<std::string>{"content", "date", "from", "fromName", "id"}));
  EXPECT_EQ(items[1]["content"], (nlohmann::json{{"type", "text"}, {"text", text}}));
  EXPECT_EQ(items[1]["from"], a_id);
  EXPECT_EQ(items[1]["fromName"], device_name());

  auto& peers = cli_done("a", {"peers", "--json"});
  auto listed = json_lines(peers.stdout_text());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys(listed[0]), (std::vector<std::string>{"id", "kind", "name", "path", "present", "rttMs"}));
  EXPECT_EQ(listed[0]["id"], b_id);
  EXPECT_EQ(listed[0]["path"], "direct");
  EXPECT_TRUE(listed[0]["rttMs"].is_number());
}

// send --json: one object a line; a send where some paths fail exits 4, one
// where all fail 1, and a refusal shows as the receiver's own text.
TEST_F(CliProcessTest, SendAsJsonAndItsExitCodes) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  const auto file = file_holding("report.txt", "numbers");
  // A folder holding a (sparse) file too large for a stored archive member:
  // its listing fails, the file beside it goes.
  std::filesystem::create_directories(root.path / "album");
  std::ofstream(root.path / "album" / "huge.bin").close();
  std::filesystem::resize_file(root.path / "album" / "huge.bin", std::uint64_t{5} << 30);

  auto& partly = cli_done("a", {"send", "--json", b_id.substr(0, 8), file.string(), (root.path / "album").string()});
  EXPECT_EQ(*partly.exit_code, 4) << partly.stdout_text() << partly.stderr_text();
  auto lines = json_lines(partly.stdout_text());
  std::map<std::string, nlohmann::json> started, ended;
  for (const auto& line : lines) {
    if (line["type"] == "started") started[line["path"]] = line;
    if (line["type"] == "ended") ended[line["name"]] = line;
    if (line["type"] == "progress") {
      EXPECT_EQ(keys(line), (std::vector<std::string>{"bytes", "id", "name", "size", "type"}));
    }
  }
  ASSERT_EQ(started.size(), 2u) << partly.stdout_text();
  EXPECT_EQ(keys(started[file.string()]), (std::vector<std::string>{"id", "path", "type"}));
  ASSERT_EQ(ended.size(), 2u) << partly.stdout_text();
  EXPECT_EQ(ended["report.txt"], (nlohmann::json{{"type", "ended"},
                                                 {"id", started[file.string()]["id"]},
                                                 {"name", "report.txt"},
                                                 {"state", "done"},
                                                 {"error", nullptr},
                                                 {"kind", nullptr}}));
  EXPECT_EQ(ended["album"]["state"], "failed");
  EXPECT_EQ(ended["album"]["error"], "album/huge.bin is too large for the archive") << ended["album"];
  EXPECT_EQ(read_text(receive_folder("b") / "report.txt"), "numbers");

  // b cannot make its receive folder: it refuses, and a shows b's refusal.
  std::filesystem::remove_all(receive_folder("b"));
  std::ofstream(receive_folder("b")) << "in the way";
  auto& refused = cli_done("a", {"send", b_id, file.string()});
  EXPECT_EQ(*refused.exit_code, 1);
  EXPECT_EQ(refused.stdout_text(), "report.txt: receiver could not store the file\n") << refused.stderr_text();
}

// Whoever cancels, both sides say who did: "cancelled by the sender" on the
// receiver, "cancelled by the other side" on the sender of one its
// receiver cancelled. The program that is not cancelling is held still
// while the other cancels, so no transfer ends first.
TEST_F(CliProcessTest, CancelsSayWhoCancelled) {
  ASSERT_TRUE(start_a_and_b());
  auto& a_program = *processes[0];
  auto& b_program = *processes[1];
  auto& b_events = subscribed_events("b");
  auto [a_id, b_id] = pair("a", "b");
  const auto big = root.path / "big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 4ull << 30);  // sparse: no time to make, long to send

  // The receiver cancels.
  auto& send = cli("a", {"send", "--json", b_id, big.string()});
  const std::string first = running_transfer(b_events, "big.bin");
  ASSERT_FALSE(first.empty()) << b_events.stdout_text();
  ASSERT_EQ(::kill(a_program.pid, SIGSTOP), 0);
  auto& cancel = cli_done("b", {"call", "cancel", "{\"id\":\"" + first + "\"}"});
  EXPECT_EQ(cancel.stdout_text(), "true\n") << cancel.stderr_text();
  auto b_end = transfer_end(b_events, first);
  EXPECT_EQ(b_end["state"], "cancelled") << b_end;
  EXPECT_EQ(b_end["error"], "transfer was cancelled");
  ASSERT_EQ(::kill(a_program.pid, SIGCONT), 0);
  EXPECT_EQ(send.wait(), 1) << send.stderr_text();
  auto sent = json_lines(send.stdout_text());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["state"], "cancelled") << sent.back();
  EXPECT_EQ(sent.back()["error"], "cancelled by the other side");
  EXPECT_EQ(sent.back()["kind"], "cancelled");

  // The sender cancels (Ctrl-C), here while the receiver is held.
  auto& again = cli("a", {"send", b_id, big.string()});
  std::string second;
  ASSERT_TRUE(wait_for([&] {
    second = running_transfer(b_events, "big.bin");
    return !second.empty() && second != first;
  })) << b_events.stdout_text();
  ASSERT_EQ(::kill(b_program.pid, SIGSTOP), 0);
  ASSERT_EQ(::kill(again.pid, SIGINT), 0);
  EXPECT_EQ(again.wait(), 1) << again.stderr_text();
  EXPECT_TRUE(again.stdout_text().ends_with("tavro-cli: cancelling\nbig.bin: transfer was cancelled\n"))
      << again.stdout_text();
  ASSERT_EQ(::kill(b_program.pid, SIGCONT), 0);
  b_end = transfer_end(b_events, second);
  EXPECT_EQ(b_end["state"], "cancelled") << b_end;
  EXPECT_EQ(b_end["error"], "cancelled by the sender");
  EXPECT_EQ(b_end["kind"], "cancelled");
}

// A send's progress line writes sizes as the window does: decimal units,
// 4 GiB as "4.3 GB".
TEST_F(CliProcessTest, ProgressLinesWriteSizesAsTheWindowDoes) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  const auto big = root.path / "big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, 4ull << 30);  // sparse: no time to make, long to send

  auto& send = cli("a", {"send", b_id, big.string()});
  const std::regex progress(
      R"(big\.bin  \d+(\.\d)? (B|KB|MB|GB) / 4\.3 GB  \d+%(  \d+(\.\d)? (B|KB|MB|GB)/s  \d+:\d\d left)?)");
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_for([&] {
    lines.clear();
    std::istringstream text(send.stdout_text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // A line that has moved past the start, whole (the next one has begun).
    return lines.size() >= 2 && !lines[lines.size() - 2].starts_with("big.bin  0 B ");
  })) << send.stdout_text();
  lines.pop_back();
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, progress)) << line;
  EXPECT_EQ(send.stdout_text().find("iB"), std::string::npos) << send.stdout_text();
  ASSERT_EQ(::kill(send.pid, SIGINT), 0);
  EXPECT_EQ(send.wait(), 1) << send.stderr_text();
}

TEST_F(CliProcessTest, QuitWaitReturnsOnceTheProgramHasEnded) {
  auto& program = start_program("a");
  ASSERT_TRUE(ready("a"));
  auto& quit = cli_done("a", {"quit", "--wait"});
  EXPECT_EQ(*quit.exit_code, 0) << quit.stderr_text();
  // Ended already, not merely on its way out.
  EXPECT_TRUE(program.finished());
  EXPECT_EQ(program.exit_code, 0);

  auto& again = cli_done("a", {"quit", "--wait"});
  EXPECT_EQ(*again.exit_code, 3);
  EXPECT_TRUE(contains(again.stderr_text(), "Tavro is not running")) << again.stderr_text();
}

// A program that does not end (here: stopped by a signal) gives the wait its
// own exit code once the time is up, and stays as it was.
TEST_F(CliProcessTest, QuitWaitGivesUpAfterItsTimeout) {
  auto& program = start_program("a");
  ASSERT_TRUE(ready("a"));
  ASSERT_EQ(::kill(program.pid, SIGSTOP), 0);
  auto& quit = cli_done("a", {"quit", "--wait", "--timeout", "1"});
  EXPECT_EQ(*quit.exit_code, 6);
  EXPECT_TRUE(contains(quit.stderr_text(), "the program did not end within 1 s")) << quit.stderr_text();
  EXPECT_FALSE(program.finished());
  ::kill(program.pid, SIGCONT);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"quit", "--timeout", "0"}, {"quit", "--timeout", "x"}, {"quit", "--wiat"}}) {
    auto& refused = cli_done("a", bad);
    EXPECT_EQ(*refused.exit_code, 2) << bad.back();
    EXPECT_TRUE(contains(refused.stderr_text(), "usage: tavro-cli quit [--wait] [--timeout SECONDS]"));
  }
}

}  // namespace
}  // namespace tavro::test
