// End to end with real processes: two window-less programs on 127.0.0.1,
// each with its own data directory, driven by tavro-cli.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/base/hex.hpp"
#include "desktop/app/identity.hpp"
#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

TEST_F(AppProcessTest, PairSendTextListAndUnpair) {
  ASSERT_TRUE(start_a_and_b());
  auto& b_events = subscribed_events("b");
  auto [a_id, b_id] = pair("a", "b");

  auto& peers = cli_done("a", {"peers"});
  EXPECT_EQ(*peers.exit_code, 0);
  EXPECT_TRUE(contains(peers.stdout_text(), b_id + "  linux  "));
  // Pairing connected them straight, on loopback.
  EXPECT_TRUE(contains(peers.stdout_text(), "  (direct, ")) << peers.stdout_text();

  auto& sent = cli_done("a", {"send-text", b_id, "hello from a"});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(b_events.stdout_text(), "\"type\":\"inbox\""); }));
  EXPECT_TRUE(contains(b_events.stdout_text(), "{\"type\":\"text\",\"text\":\"hello from a\"}"));
  EXPECT_TRUE(contains(b_events.stdout_text(), "{\"type\":\"paired\",\"peer\":{\"id\":\"" + a_id + "\""));
  // The local time and the sending device's name, as "peers" shows it.
  auto& inbox = cli_done("b", {"inbox"});
  static const std::regex inbox_line("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d  (.*)  text: hello from a\n");
  std::smatch line;
  const std::string inbox_text = inbox.stdout_text();
  ASSERT_TRUE(std::regex_search(inbox_text, line, inbox_line)) << inbox_text;
  EXPECT_EQ(line[1].str(), device_name());

  // The page's own calls, with their errors on stderr.
  auto& bad = cli_done("a", {"call", "set_clipboard_sync", R"({"on":"true"})"});
  EXPECT_EQ(*bad.exit_code, 1);
  EXPECT_TRUE(contains(bad.stderr_text(), "invalid args `on` for command `set_clipboard_sync`"));
  auto& snapshot = cli_done("a", {"call", "snapshot"});
  EXPECT_EQ(*snapshot.exit_code, 0);
  EXPECT_TRUE(contains(snapshot.stdout_text(), "{\"me\":"));
  auto& usage = cli_done("a", {"send-text", b_id, "one", "two"});
  EXPECT_EQ(*usage.exit_code, 2);

  auto& unpaired = cli_done("a", {"unpair", b_id});
  EXPECT_EQ(*unpaired.exit_code, 0) << unpaired.stderr_text();
  auto& refused = cli_done("a", {"send-text", b_id, "again"});
  EXPECT_EQ(*refused.exit_code, 1);
  EXPECT_TRUE(contains(refused.stderr_text(), "no paired device has the id " + b_id)) << refused.stderr_text();

  auto& quit = cli_done("b", {"quit"});
  EXPECT_EQ(*quit.exit_code, 0);
  EXPECT_EQ(processes[1]->wait(), 0);
  EXPECT_EQ(b_events.wait(), 0);  // the stream ends with the program
  EXPECT_FALSE(std::filesystem::exists(socket_of("b")));
  auto& gone = cli_done("b", {"peers"});
  EXPECT_EQ(*gone.exit_code, 3);
  EXPECT_TRUE(contains(gone.stderr_text(), "Tavro is not running")) << gone.stderr_text();
  EXPECT_TRUE(contains(gone.stderr_text(), "tavro --headless"));
}

TEST_F(AppProcessTest, ASecondStartHandsItsFilesOverAndEnds) {
  start_program("a");
  ASSERT_TRUE(ready("a"));
  auto& events = subscribed_events("a");
  std::filesystem::create_directories(root.path / "folder");
  std::ofstream(root.path / "file.txt") << "x";
  auto& second = start_program("a", {(root.path / "file.txt").string(), (root.path / "folder").string(), "--show"});
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(events.stdout_text(), "\"files\""); }));
  EXPECT_TRUE(contains(events.stdout_text(),
                       "{\"type\":\"files\",\"paths\":[\"" + (root.path / "file.txt").string() + "\"]}"));
  EXPECT_TRUE(
      contains(second.stdout_text(), "Tavro is already running for " + data_dir("a").string() + "; it took 1 file\n"))
      << second.stdout_text();
  EXPECT_FALSE(processes[0]->finished());
}

// What a packaged notification's click starts: a second start with the id
// of the item to open is no unknown option and no file, hands it over and
// ends; so does one whose id is malformed, which asks for nothing.
TEST_F(AppProcessTest, ASecondStartToOpenAnItemHandsItOverAndEnds) {
  start_program("a");
  ASSERT_TRUE(ready("a"));
  for (const char* argument : {"--open-item=0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0", "--open-item=/etc/passwd"}) {
    auto& second = start_program("a", {argument});
    EXPECT_EQ(second.wait(), 0) << argument << ": " << second.stderr_text();
    EXPECT_EQ(second.stdout_text(), "Tavro is already running for " + data_dir("a").string() + "\n") << argument;
    EXPECT_EQ(second.stderr_text(), "") << argument;
  }
  EXPECT_FALSE(processes[0]->finished());
}

// Nobody follows a window-less program's events: a second start's files
// would reach no one, so the second start says so and fails; without files
// it only says that the program runs.
TEST_F(AppProcessTest, AWindowlessProgramSaysWhyItTakesNoFiles) {
  start_program("a");
  ASSERT_TRUE(ready("a"));
  std::ofstream(root.path / "file.txt") << "x";
  auto& second = start_program("a", {(root.path / "file.txt").string()});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stderr_text(), "Tavro is already running for " + data_dir("a").string() +
                                      ", but did not take the files: it runs without a window, so nothing would "
                                      "pick the files up; send them with: tavro-cli send PEER FILE...\n");
  auto& bare = start_program("a");
  EXPECT_EQ(bare.wait(), 0);
  EXPECT_EQ(bare.stdout_text(), "Tavro is already running for " + data_dir("a").string() + "\n");
  EXPECT_FALSE(processes[0]->finished());
}

// Without a window a received link is filed, not opened, and nothing is
// notified; the start says so once.
TEST_F(AppProcessTest, AWindowlessProgramOpensNoLinksAndNotifiesNothing) {
  const auto bin = root.path / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = root.path / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" >>" << opened.string() << "\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  extra_env["b"]["PATH"] = bin.string() + ":" + std::getenv("PATH");
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto& sent = cli_done("a", {"send-text", b_id, "https://example.org/"});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(cli_done("b", {"inbox"}).stdout_text(), "https://example.org/"); }));
  auto& text = cli_done("a", {"send-text", b_id, "after the link"});
  EXPECT_EQ(*text.exit_code, 0);
  ASSERT_TRUE(wait_for([&] { return contains(cli_done("b", {"inbox"}).stdout_text(), "after the link"); }));
  EXPECT_FALSE(std::filesystem::exists(opened));
  const std::string log = processes[1]->stdout_text() + processes[1]->stderr_text();
  const std::string said = "received links are not opened and no desktop notifications are shown";
  const auto first = log.find(said);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
  EXPECT_FALSE(contains(log, "libnotify")) << log;
}

// `cd other && tavro rel.txt "b<0xff>d.txt"` while the program runs
// elsewhere: the running program gets the files of that folder, also the
// one whose name is not UTF-8, and sends them.
TEST_F(AppProcessTest, ASecondStartHandsOverItsOwnFolderFilesWhateverTheirNames) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto& events = subscribed_events("a");
  const auto other = root.path / "other";
  std::filesystem::create_directories(other);
  std::ofstream(other / "rel.txt") << "relative";
  std::ofstream(other / "b\xff" "d.txt") << "not utf-8";
  auto& second =
      spawn("a", {TAVRO_PROGRAM, "--headless", "rel.txt", "b\xff" "d.txt"}, {"/usr/bin/env", "-C", other.string()});
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  ASSERT_TRUE(wait_for([&] { return contains(events.stdout_text(), "\"files\""); }));
  const std::string shown = (other / "b\xef\xbf\xbd" "d.txt").string();
  EXPECT_TRUE(contains(events.stdout_text(), "{\"type\":\"files\",\"paths\":[\"" + (other / "rel.txt").string() +
                                                 "\",\"" + shown + "\"]}"))
      << events.stdout_text();

  nlohmann::json args = {{"peer", b_id}, {"paths", nlohmann::json::array({shown})}};
  auto& sent = cli_done("a", {"call", "send_files", args.dump()});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  const auto arrived = receive_folder("b") / "b\xef\xbf\xbd" "d.txt";
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(arrived); }));
  EXPECT_EQ(read_text(arrived), "not utf-8");
}

// A first program that stopped answering (here: stopped by a signal) does not
// keep a second start waiting: it starts on its own and serves the socket.
TEST_F(AppProcessTest, ASecondStartDoesNotWaitForAFrozenFirst) {
  auto& first = start_program("a");
  ASSERT_TRUE(ready("a"));
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  auto& second = start_program("a");
  ASSERT_TRUE(wait_for([&] { return contains(second.stdout_text(), "Tavro is running"); }))
      << second.stdout_text() << second.stderr_text();
  EXPECT_TRUE(contains(second.stdout_text(), "the running Tavro did not answer within 5 s; starting anyway"));
  auto& peers = cli_done("a", {"peers"});
  EXPECT_EQ(*peers.exit_code, 0) << peers.stderr_text();
  ::kill(first.pid, SIGCONT);
}

TEST_F(AppProcessTest, HelpAndVersionAnswerWithoutStarting) {
  auto& help = spawn("a", {TAVRO_PROGRAM, "--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_TRUE(help.stdout_text().starts_with("Usage: tavro ")) << help.stdout_text();
  auto& short_help = spawn("a", {TAVRO_PROGRAM, "-h"});
  EXPECT_EQ(short_help.wait(), 0);
  EXPECT_EQ(short_help.stdout_text(), help.stdout_text());
  auto& version = spawn("a", {TAVRO_PROGRAM, "--headless", "--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.stdout_text(), "tavro 0.1.0\n");
  // An option it does not know is refused rather than taken for a start.
  for (const char* unknown : {"--bogus", "-x", "--show=1"}) {
    auto& refused = spawn("a", {TAVRO_PROGRAM, "--headless", unknown});
    EXPECT_EQ(refused.wait(), 2) << unknown;
    EXPECT_EQ(refused.stderr_text(), std::string("tavro: unknown option ") + unknown +
                                         "\nUsage: tavro [--show] [--headless] [FILE...]\nRun \"tavro --help\" for "
                                         "more.\n");
    EXPECT_EQ(refused.stdout_text(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir("a")));
}

// One line at start says which device this is, where it listens and how
// to pair, whatever the log filter.
TEST_F(AppProcessTest, StartSaysWhoItIsAndHowToPair) {
  extra_env["a"]["TAVRO_LOG"] = "off";
  start_program("a");
  ASSERT_TRUE(ready("a"));
  const std::regex start_line("Tavro is running as (.+) \\(([0-9a-f]{8})\\), listening on 127\\.0\\.0\\.1:[0-9]+; pair "
                              "with: tavro-cli code\n");
  std::smatch match;
  std::string out;
  ASSERT_TRUE(wait_for([&] {
    out = processes[0]->stdout_text();
    return std::regex_search(out, match, start_line);
  })) << out;
  EXPECT_EQ(match[1].str(), device_name());
}

TEST_F(AppProcessTest, LaunchFilesOfTheFirstStart) {
  std::ofstream(root.path / "a.txt") << "a";
  const auto applications = root.path / "a" / "share" / "applications";
  std::filesystem::create_directories(root.path / "folder");
  start_program(
      "a", {(root.path / "a.txt").string(), "--show", (root.path / "b").string(), (root.path / "folder").string()});
  ASSERT_TRUE(ready("a"));
  auto& first = cli_done("a", {"call", "take_launch_files"});
  EXPECT_EQ(first.stdout_text(), "[\"" + (root.path / "a.txt").string() + "\"]\n");
  auto& second = cli_done("a", {"call", "take_launch_files"});
  EXPECT_EQ(second.stdout_text(), "[]\n");
  // Neither a window-less program nor one in a build folder writes an entry
  // for the file manager.
  EXPECT_FALSE(std::filesystem::exists(applications));
}

TEST_F(AppProcessTest, ACorruptPeerFileEndsStartUp) {
  std::filesystem::create_directories(data_dir("a"));
  std::ofstream(data_dir("a") / "peers.json") << "{";
  auto& program = start_program("a");
  EXPECT_EQ(program.wait(), 1);
  EXPECT_TRUE(contains(program.stderr_text(),
                       "Failed to setup app: corrupt peer file " + (data_dir("a") / "peers.json").string() + ": "))
      << program.stderr_text();
}

TEST_F(AppProcessTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  start_program("a");
  ASSERT_TRUE(ready("a"));
  // Open the folder and the socket to everyone, so only the program's own
  // check of the caller's user stands in the way; the client runs from a
  // copy every user can execute.
  namespace fs = std::filesystem;
  fs::permissions(root.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(runtime, fs::perms::all);
  fs::permissions(socket_of("a"), fs::perms::all);
  auto bin = root.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(TAVRO_CLI, bin / "tavro-cli");
  fs::permissions(bin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  auto& other = spawn("a", {(bin / "tavro-cli").string(), "call", "snapshot"},
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(other.wait(), 1);
  // Closed unanswered: depending on timing the client sees the end, a reset
  // or a broken pipe, and no result.
  EXPECT_FALSE(other.stderr_text().empty());
  EXPECT_EQ(other.stdout_text(), "");
  EXPECT_TRUE(wait_for([&] {
    return contains(processes[0]->stdout_text(), "control connection from another user refused");
  }));
  auto& own = cli_done("a", {"call", "snapshot"});
  EXPECT_EQ(*own.exit_code, 0);
}

TEST_F(AppProcessTest, SendAFileAndAFolder) {
  ASSERT_TRUE(start_a_and_b());
  auto& b_events = subscribed_events("b");
  auto [a_id, b_id] = pair("a", "b");
  std::ofstream(root.path / "report.txt") << "the quarterly numbers";
  std::filesystem::create_directories(root.path / "photos" / "inner");
  std::ofstream(root.path / "photos" / "inner" / "p.txt") << "p";
  auto& sent = cli_done("a", {"send", b_id, (root.path / "report.txt").string(), (root.path / "photos").string()});
  EXPECT_EQ(*sent.exit_code, 0) << sent.stdout_text() << sent.stderr_text();
  EXPECT_TRUE(contains(sent.stdout_text(), "report.txt: delivered"));
  // The folder is one item under its own name, and arrives as the folder.
  EXPECT_TRUE(contains(sent.stdout_text(), "photos: delivered")) << sent.stdout_text();
  EXPECT_FALSE(contains(sent.stdout_text(), "photos.zip")) << sent.stdout_text();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("b") / "photos" / "inner" / "p.txt"); }));
  EXPECT_EQ(read_text(receive_folder("b") / "photos" / "inner" / "p.txt"), "p");
  EXPECT_FALSE(std::filesystem::exists(receive_folder("b") / "photos.zip"));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(receive_folder("b") / "report.txt"); }));
  EXPECT_EQ(read_text(receive_folder("b") / "report.txt"), "the quarterly numbers");
  ASSERT_TRUE(wait_for([&] {
    auto text = b_events.stdout_text();
    return contains(text, "\"type\":\"transfer\"") && contains(text, "\"state\":\"done\"") &&
           contains(text, "\"type\":\"file\"");
  }));
}

// Receivers answer and drop their end as soon as they hold a file's
// checksum, often before the sender's close has gone out; between two busy
// processes that is common, and no delivered file may count as failed.
TEST_F(AppProcessTest, ManySmallFilesAtOnceAreAllDelivered) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  constexpr int count = 300;
  std::vector<std::string> args{"send", b_id};
  std::filesystem::create_directories(root.path / "many");
  for (int i = 0; i < count; ++i) {
    args.push_back((root.path / "many" / ("f" + std::to_string(i) + ".txt")).string());
    std::ofstream(args.back()) << std::string(4096, static_cast<char>('a' + i % 26));
  }
  auto& sent = cli_done("a", args);
  EXPECT_EQ(*sent.exit_code, 0) << sent.stderr_text();
  int stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(receive_folder("b")))
    stored += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored, count);
}

// Both devices send at once, many files each way with texts beside them:
// every program's worker threads serve transfers, requests and the event
// pump all together.
TEST_F(AppProcessTest, FilesBothWaysAndTextsAtOnceAllArrive) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  constexpr int files = 150;
  constexpr int texts = 12;
  auto send_many = [&](const std::string& from, const std::string& to) -> Process& {
    std::vector<std::string> args{"send", to};
    const auto folder = root.path / (from + "-many");
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      args.push_back((folder / (from + std::to_string(i) + ".txt")).string());
      std::ofstream(args.back()) << from << ' ' << i << ' ' << std::string(static_cast<std::size_t>(i) * 37, 'z');
    }
    return cli(from, args);
  };
  auto& a_sends = send_many("a", b_id);
  auto& b_sends = send_many("b", a_id);
  std::vector<Process*> notes;
  for (int i = 0; i < texts; ++i)
    notes.push_back(&cli(i % 2 == 0 ? "a" : "b", {"send-text", i % 2 == 0 ? b_id : a_id, "note " + std::to_string(i)}));
  EXPECT_EQ(a_sends.wait(120s), 0) << a_sends.stdout_text() << a_sends.stderr_text();
  EXPECT_EQ(b_sends.wait(120s), 0) << b_sends.stdout_text() << b_sends.stderr_text();
  for (auto* note : notes) EXPECT_EQ(note->wait(), 0) << note->stderr_text();
  auto stored = [&](const std::string& device, const std::string& prefix) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(receive_folder(device)))
      n += entry.is_regular_file() && entry.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(stored("b", "a"), files);
  EXPECT_EQ(stored("a", "b"), files);
  const std::string a_inbox = cli_done("a", {"inbox"}).stdout_text();
  const std::string b_inbox = cli_done("b", {"inbox"}).stdout_text();
  for (int i = 0; i < texts; ++i)
    EXPECT_TRUE(contains(i % 2 == 0 ? b_inbox : a_inbox, "note " + std::to_string(i) + "\n")) << i;
}

TEST_F(AppProcessTest, SendToADeviceThatIsGoneFailsWithItsReason) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  auto& quit = cli_done("b", {"quit"});
  ASSERT_EQ(*quit.exit_code, 0);
  std::ofstream(root.path / "late.txt") << "nobody to take it";
  auto& sent = cli_done("a", {"send", b_id, (root.path / "late.txt").string()});
  EXPECT_EQ(*sent.exit_code, 1);
  EXPECT_TRUE(contains(sent.stdout_text(), "late.txt: ")) << sent.stdout_text();
  EXPECT_TRUE(contains(sent.stdout_text(), "is not reachable")) << sent.stdout_text();
}

TEST_F(AppProcessTest, AFolderThatCannotBePackedFailsTheSendWithItsReason) {
  ASSERT_TRUE(start_a_and_b());
  auto [a_id, b_id] = pair("a", "b");
  std::filesystem::create_directories(root.path / "album");
  std::ofstream(root.path / "album" / "p.txt") << "p";
  std::ofstream(root.path / "album" / "huge.bin").close();
  std::filesystem::resize_file(root.path / "album" / "huge.bin", 5ull << 30);  // sparse
  auto& sent = cli_done("a", {"send", b_id, (root.path / "album").string()});
  EXPECT_EQ(*sent.exit_code, 1);
  EXPECT_TRUE(contains(sent.stdout_text(), "album: album/huge.bin is too large for the archive")) << sent.stdout_text();
}

}  // namespace
}  // namespace tavro::test
