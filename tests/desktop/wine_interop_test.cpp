// A Linux program and the Windows build's program under wine, both on
// 127.0.0.1: pairing, texts, files and folders each way, and a transfer cut
// and resumed across the two. Needs a Windows build folder
// (TAVRO_WINDOWS_BUILD, which scripts/test-windows sets); skipped otherwise.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/path_text.hpp"
#include "tests/desktop/process_fixture.hpp"

namespace tavro::test {
namespace {

struct WineInteropTest : AppProcessTest {
  void SetUp() override {
    const char* build = std::getenv("TAVRO_WINDOWS_BUILD");
    if (build == nullptr || *build == '\0')
      GTEST_SKIP() << "TAVRO_WINDOWS_BUILD names no Windows build folder (scripts/test-windows runs this)";
    windows_build = build;
    ASSERT_TRUE(std::filesystem::exists(windows_build / "desktop" / "tavro.exe")) << windows_build;
    wine_devices = {"w"};
  }

  // A file of `size` bytes no two runs share.
  std::filesystem::path random_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::mt19937_64 random(std::random_device{}());
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string bytes_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The page events a `tavro-cli events` stream printed so far.
  static std::vector<nlohmann::json> events_of(const Process& events) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(events.stdout_text());
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_discarded()) out.push_back(std::move(json));
    }
    return out;
  }

  // Where the Windows device stored the item named `name`, as this machine
  // names the path: from its inbox event, through wine's own path mapping.
  std::filesystem::path received_by_wine(const Process& events, const std::string& name) {
    std::string windows;
    wait_for([&] {
      for (const auto& e : events_of(events)) {
        if (e.value("type", "") != "inbox") continue;
        const auto& content = e["item"]["content"];
        if (content.value("name", "") == name) windows = content.value("path", "");
      }
      return !windows.empty();
    }, 300s);
    if (windows.empty()) return {};
    auto& unix_path = spawn("w", {wine_run(), "winepath.exe", "-u", windows});
    EXPECT_EQ(unix_path.wait(), 0) << unix_path.stderr_text();
    std::string text = unix_path.stdout_text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The bytes an incoming transfer of `name` started at, for each time it
  // started.
  static std::vector<std::uint64_t> starts_of(const Process& events, const std::string& name) {
    std::vector<std::uint64_t> starts;
    std::set<std::string> seen;
    for (const auto& e : events_of(events)) {
      if (e.value("type", "") != "transfer" || e.value("name", "") != name || !e.value("incoming", false)) continue;
      if (seen.insert(e.value("id", "")).second) starts.push_back(e.value("bytes", std::uint64_t{0}));
    }
    return starts;
  }
};

// What an installer runs before it replaces the program's files: over the
// named pipe, the wait ends only once the Windows process has.
TEST_F(WineInteropTest, QuitWaitReturnsOnceTheWindowsProgramHasEnded) {
  auto& program = start_program("w");
  ASSERT_TRUE(ready("w")) << program.stderr_text();
  auto& quit = cli_done("w", {"quit", "--wait"}, 120s);
  EXPECT_EQ(*quit.exit_code, 0) << quit.stderr_text();
  EXPECT_EQ(program.wait(30s), 0) << program.stderr_text();
  auto& again = cli_done("w", {"quit", "--wait"}, 120s);
  EXPECT_EQ(*again.exit_code, 3) << again.stderr_text();
}

// What a packaged toast's click starts: a second tavro.exe, whose command
// line carries the id of the item to open, hands it to the running one
// over the named pipe and ends; the running one looks it up. A malformed id
// is passed on as nothing to open.
TEST_F(WineInteropTest, ASecondWindowsStartHandsOverTheItemToOpen) {
  extra_env["w"]["TAVRO_LOG"] = "debug";
  auto& program = start_program("w");
  ASSERT_TRUE(ready("w")) << program.stderr_text();
  const std::string unknown = "0f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
  for (const std::string& argument : {"--open-item=" + unknown, std::string("--open-item=C:\\Windows\\notepad.exe")}) {
    auto& second = start_program("w", {argument});
    EXPECT_EQ(second.wait(120s), 0) << argument << ": " << second.stderr_text();
    EXPECT_TRUE(contains(second.stdout_text(), "Tavro is already running for ")) << second.stdout_text();
  }
  const auto log = [&] { return program.stdout_text() + program.stderr_text(); };
  EXPECT_TRUE(wait_for([&] {
    return contains(log(), "notification's item " + unknown + " is no longer in the inbox");
  })) << log();
  EXPECT_TRUE(wait_for([&] { return contains(log(), "a second start asked to open a malformed item id"); })) << log();
  EXPECT_FALSE(contains(log(), "notepad")) << log();
  auto& quit = cli_done("w", {"quit", "--wait"}, 120s);
  EXPECT_EQ(*quit.exit_code, 0) << quit.stderr_text();
  EXPECT_EQ(program.wait(30s), 0);
}

TEST_F(WineInteropTest, PairTextFilesAndFoldersBothWaysAndResumeACutTransfer) {
  start_program("l");
  start_program("w");
  ASSERT_TRUE(ready("l"));
  ASSERT_TRUE(ready("w")) << processes[1]->stderr_text();
  auto& l_events = subscribed_events("l");
  auto& w_events = subscribed_events("w");
  auto [w_id, l_id] = pair("w", "l");
  ASSERT_FALSE(w_id.empty());
  auto& peers = cli_done("l", {"peers"});
  EXPECT_TRUE(contains(peers.stdout_text(), w_id + "  windows  ")) << peers.stdout_text();

  // Texts each way.
  EXPECT_EQ(*cli_done("l", {"send-text", w_id, "from linux"}).exit_code, 0);
  EXPECT_EQ(*cli_done("w", {"send-text", l_id, "from windows \xc3\xa9"}).exit_code, 0);
  EXPECT_TRUE(wait_for([&] { return contains(w_events.stdout_text(), R"({"type":"text","text":"from linux"})"); }));
  EXPECT_TRUE(wait_for([&] {
    return contains(l_events.stdout_text(), "{\"type\":\"text\",\"text\":\"from windows \xc3\xa9\"}");
  }));

  // 64 MiB and a folder each way, byte for byte.
  constexpr std::size_t big = 64u << 20;
  // The Windows side keeps what it received in the wine prefix's Downloads,
  // which outlives the test: names of this run's own.
  const std::string tag = root.path.filename().string();
  auto l_file = random_file(root.path / "out-l" / ("linux-64-" + tag + ".bin"), big);
  auto l_folder = root.path / "out-l" / ("from-linux-" + tag);
  random_file(l_folder / "a.bin", 1000);
  random_file(l_folder / "deeper" / "b.bin", 300'000);
  auto w_file = random_file(root.path / "out-w" / "windows-64.bin", big);
  auto w_folder = root.path / "out-w" / "from-windows";
  random_file(w_folder / "c.bin", 5);
  random_file(w_folder / "deeper" / "d.bin", 70'000);

  auto& to_w = cli_done("l", {"send", w_id, l_file.string(), l_folder.string()}, 600s);
  EXPECT_EQ(*to_w.exit_code, 0) << to_w.stdout_text() << to_w.stderr_text();
  auto& to_l = cli_done("w", {"send", l_id, windows_path(w_file), windows_path(w_folder)}, 600s);
  EXPECT_EQ(*to_l.exit_code, 0) << to_l.stdout_text() << to_l.stderr_text();

  auto got_file = received_by_wine(w_events, l_file.filename().string());
  ASSERT_FALSE(got_file.empty()) << w_events.stdout_text();
  EXPECT_TRUE(bytes_of(got_file) == bytes_of(l_file));
  // A folder arrives as the folder.
  auto got_folder = received_by_wine(w_events, l_folder.filename().string());
  ASSERT_FALSE(got_folder.empty());
  EXPECT_TRUE(bytes_of(got_folder / "a.bin") == bytes_of(l_folder / "a.bin"));
  EXPECT_TRUE(bytes_of(got_folder / "deeper" / "b.bin") == bytes_of(l_folder / "deeper" / "b.bin"));
  EXPECT_TRUE(bytes_of(receive_folder("l") / "windows-64.bin") == bytes_of(w_file));
  const auto l_got_folder = receive_folder("l") / "from-windows";
  EXPECT_TRUE(bytes_of(l_got_folder / "c.bin") == bytes_of(w_folder / "c.bin"));
  EXPECT_TRUE(bytes_of(l_got_folder / "deeper" / "d.bin") == bytes_of(w_folder / "deeper" / "d.bin"));

  // The Linux sender is killed mid-transfer; started again, it sends the same
  // file, and the Windows receiver goes on from what it holds.
  auto cut_file = random_file(root.path / "out-l" / ("cut-" + tag + ".bin"), 256u << 20);
  cli("l", {"send", w_id, cut_file.string()});
  ASSERT_TRUE(wait_for([&] {
    for (const auto& e : events_of(w_events))
      if (e.value("name", "") == cut_file.filename().string() && e.value("bytes", std::uint64_t{0}) >= (16u << 20)) return true;
    return false;
  }, 300s)) << w_events.stdout_text();
  kill(processes[0]->pid, SIGKILL);
  processes[0]->wait();
  start_program("l");
  ASSERT_TRUE(ready("l"));
  auto& resumed = cli_done("l", {"send", w_id, cut_file.string()}, 600s);
  EXPECT_EQ(*resumed.exit_code, 0) << resumed.stdout_text() << resumed.stderr_text();
  auto got_cut = received_by_wine(w_events, cut_file.filename().string());
  ASSERT_FALSE(got_cut.empty());
  EXPECT_TRUE(bytes_of(got_cut) == bytes_of(cut_file));
  auto starts = starts_of(w_events, cut_file.filename().string());
  ASSERT_EQ(starts.size(), 2u) << w_events.stdout_text();
  EXPECT_EQ(starts[0], 0u);
  EXPECT_GE(starts[1], 16u << 20);
  for (const auto& received : {got_file, got_folder, got_cut}) std::filesystem::remove_all(received);
}

// Names outside ASCII each way, as a user whose profile is C:\Users\José 李
// has them: the Windows device keeps its data folder under such a profile
// and receives into a Downloads folder of such a name; the inbox and the
// transfer events on both sides carry the names exactly.
TEST_F(WineInteropTest, NamesOutsideAsciiEachWayBetweenFoldersOfSuchNames) {
  const auto profile = root.path / path_from_utf8("Jos\u00e9 \u674e");
  const auto downloads = profile / path_from_utf8("Downloads \u00fc");
  std::filesystem::create_directories(downloads);
  extra_env["w"]["TAVRO_DATA_DIR"] = windows_path(profile / "AppData" / "Roaming" / "Tavro");
  // wine takes the Downloads folder from its registry: this test's own
  // folder for the test's length, the prefix's default again after it.
  const std::string shell_folders = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders)";
  const std::string downloads_id = "{374DE290-123F-4565-9164-39C4925E467B}";
  auto set_downloads = [&](const std::string& value) {
    auto& set = spawn("w", {wine_run(), "reg.exe", "add", shell_folders, "/v", downloads_id, "/t", "REG_EXPAND_SZ",
                            "/d", value, "/f"});
    return set.wait() == 0;
  };
  ASSERT_TRUE(set_downloads(windows_path(downloads)));
  struct Restore {
    std::function<void()> again;
    ~Restore() { again(); }
  } restore{[&] { set_downloads(R"(%USERPROFILE%\Downloads)"); }};

  start_program("l");
  start_program("w");
  ASSERT_TRUE(ready("l"));
  ASSERT_TRUE(ready("w")) << processes.back()->stderr_text();
  auto& l_events = subscribed_events("l");
  auto& w_events = subscribed_events("w");
  auto [w_id, l_id] = pair("w", "l");
  ASSERT_FALSE(w_id.empty());

  const std::string file_name = "na\u00efve \u65e5\u672c.txt";
  const std::string folder_name = "Ordner \u00fc";
  for (const auto& side : {"out-l", "out-w"}) {
    random_file(root.path / side / path_from_utf8("Documents \u00e9") / path_from_utf8(file_name), 3000);
    random_file(root.path / side / path_from_utf8("Documents \u00e9") / path_from_utf8(folder_name) /
                    path_from_utf8("\u00e4") / "x.bin",
                20);
  }
  const auto l_from = root.path / "out-l" / path_from_utf8("Documents \u00e9");
  const auto w_from = root.path / "out-w" / path_from_utf8("Documents \u00e9");
  auto& to_w = cli_done("l", {"send", w_id, utf8_from_path(l_from / path_from_utf8(file_name)),
                              utf8_from_path(l_from / path_from_utf8(folder_name))});
  EXPECT_EQ(*to_w.exit_code, 0) << to_w.stdout_text() << to_w.stderr_text();
  auto& to_l = cli_done("w", {"send", l_id, windows_path(w_from / path_from_utf8(file_name)),
                              windows_path(w_from / path_from_utf8(folder_name))});
  EXPECT_EQ(*to_l.exit_code, 0) << to_l.stdout_text() << to_l.stderr_text();

  // Into the Windows device's Downloads folder, under the names sent.
  const auto w_got = received_by_wine(w_events, file_name);
  EXPECT_EQ(w_got, downloads / "Tavro" / path_from_utf8(file_name)) << w_events.stdout_text();
  EXPECT_TRUE(bytes_of(w_got) == bytes_of(l_from / path_from_utf8(file_name)));
  const auto w_folder = downloads / "Tavro" / path_from_utf8(folder_name);
  EXPECT_EQ(received_by_wine(w_events, folder_name), w_folder);
  EXPECT_TRUE(std::filesystem::exists(w_folder / path_from_utf8("\u00e4") / "x.bin")) << w_folder;
  // Onto Linux, under the same names.
  const auto l_folder = receive_folder("l") / path_from_utf8(folder_name);
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(l_folder); }));
  EXPECT_TRUE(bytes_of(receive_folder("l") / path_from_utf8(file_name)) ==
              bytes_of(w_from / path_from_utf8(file_name)));
  EXPECT_TRUE(std::filesystem::exists(l_folder / path_from_utf8("\u00e4") / "x.bin")) << l_folder;

  // Both sides' inbox items and transfer events name them exactly.
  for (auto* events : {&l_events, &w_events}) {
    std::set<std::string> inbox, transfers;
    wait_for([&] {
      inbox.clear();
      transfers.clear();
      for (const auto& e : events_of(*events)) {
        if (e.value("type", "") == "inbox") inbox.insert(e["item"]["content"].value("name", ""));
        if (e.value("type", "") == "transfer") transfers.insert(e.value("name", ""));
      }
      return inbox.size() == 2 && transfers.size() >= 2;
    });
    EXPECT_EQ(inbox, (std::set<std::string>{file_name, folder_name})) << events->stdout_text();
    // What each side sent and what it received: a folder travels as its
    // archive, and the receiver's last row names the folder it became.
    const std::set<std::string> named{file_name, folder_name + ".zip", folder_name};
    EXPECT_TRUE(transfers.contains(file_name) && transfers.contains(folder_name + ".zip")) << events->stdout_text();
    for (const auto& name : transfers) EXPECT_TRUE(named.contains(name)) << name;
  }
}

}  // namespace
}  // namespace tavro::test
