#include "desktop/app/startup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <asio/thread_pool.hpp>

#include <array>
#include <fstream>

#include "core/base/hex.hpp"
#include "core/peers/peers.hpp"
#include "desktop/page/page_events.hpp"
#include "tests/desktop/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

struct StartupTest : ::testing::Test {
  // Declared first and so destroyed last, after the apps and the pool that may still use the
  // folder.
  TempDir dir;
  asio::thread_pool pool{2};
  std::vector<std::shared_ptr<App>> apps;
  std::shared_ptr<ShellRecord> record = std::make_shared<ShellRecord>();

  // The nodes are closed and the apps released while their executor still exists. stop() drops
  // work that has not begun, so join() waits only for handlers already running.
  ~StartupTest() override {
    for (auto& app : apps) app->node().close();
    apps.clear();
    pool.stop();
    pool.join();
  }

  std::filesystem::path data_dir() const { return dir.path / "data"; }

  SetupOptions options(std::vector<std::string> argv = {"tavro"}) {
    SetupOptions o;
    o.data_dir = data_dir();
    o.receive_folder = dir.path / "Downloads" / "Tavro";
    o.argv = std::move(argv);
    o.working_dir = dir.path;
    o.bind_address = asio::ip::make_address("127.0.0.1");
    o.device_name = "Test machine";
    // With each lookup failing, the identity has to live in identity.key in the data folder.
    o.open_credential = [](const std::string&, const std::string&) -> Result<os::CredentialEntry> {
      return fail("no credential store in tests");
    };
    return o;
  }

  // A failed start is returned but not kept. A kept App lives until the fixture ends, even if the
  // test drops its own pointer.
  Result<std::shared_ptr<App>> start(SetupOptions o) {
    auto app = setup_app(pool.get_executor(), std::move(o), recording_ops(record), AutostartOps{});
    if (app) apps.push_back(*app);
    return app;
  }

  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(StartupTest, StartsWithoutPeerFileAndWithAGarbageInbox) {
  // An unreadable inbox counts as empty, whereas an unreadable peers.json stops the start.
  write(data_dir() / "inbox.json", "\x01garbage{[");
  auto app = start(options());
  ASSERT_TRUE(app) << app.error().text();
  auto snapshot = snapshot_json(*(*app)->state);
  EXPECT_EQ(snapshot["me"], "Test machine");
  EXPECT_EQ(snapshot["peers"], nlohmann::ordered_json::array());
  EXPECT_EQ(snapshot["inbox"], nlohmann::ordered_json::array());
  EXPECT_EQ((*app)->node().device().kind, DeviceKind::Linux);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "identity.key"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "Downloads" / "Tavro"));  // not created at start
  EXPECT_EQ(record->windows_shown, 0);
}

TEST_F(StartupTest, DataFolderIsOwnerOnly) {
  std::filesystem::create_directories(data_dir());
  // Begins as 0755 and must end as 0700, so a folder that already exists is tightened too.
  std::filesystem::permissions(data_dir(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  auto app = start(options());
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(std::filesystem::status(data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(StartupTest, AKeyFileKeepsTheIdentityAcrossStarts) {
  auto first = start(options());
  ASSERT_TRUE(first);
  auto id = (*first)->node().id();
  (*first)->node().close();
  // The first App is closed but still held in apps; the id can only match by way of the data
  // folder.
  auto second = start(options());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)->node().id(), id);
}

TEST_F(StartupTest, ACorruptPeerFileStopsStartUp) {
  write(data_dir() / "peers.json", "{");
  auto app = start(options());
  ASSERT_FALSE(app);
  std::string prefix = "Failed to setup app: corrupt peer file " + (data_dir() / "peers.json").string() + ": ";
  // Only the prefix is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(app.error().text().starts_with(prefix)) << app.error().text();
}

TEST_F(StartupTest, AnUncreatableDataDirectoryStopsStartUp) {
  // A regular file as the parent makes creating the folder fail whatever the user's rights.
  write(dir.path / "file", "");
  auto o = options();
  o.data_dir = dir.path / "file" / "data";
  auto app = start(o);
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().text().starts_with("Failed to setup app: could not create ")) << app.error().text();
}

TEST_F(StartupTest, LaunchFilesAreTheExistingRegularFilesAndShowTheWindow) {
  write(dir.path / "a.txt", "a");
  std::filesystem::create_directories(dir.path / "folder");
  auto app = start(options({"tavro", (dir.path / "a.txt").string(), "--x", (dir.path / "b").string(),
                            (dir.path / "folder").string(), "--show"}));
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ((*app)->launch_files.take(), std::vector<std::string>{(dir.path / "a.txt").string()});
  // The launch file causes the focused show and "--show" the unfocused one, each with its own
  // counter.
  EXPECT_EQ(record->windows_shown, 1);
  EXPECT_EQ(record->windows_shown_unfocused, 1);  // "--show"
}

TEST_F(StartupTest, ShowIsIgnoredWhenTavroHeadlessIsSet) {
  auto o = options({"tavro", "--show"});
  o.headless_env = true;
  ASSERT_TRUE(start(o));
  EXPECT_EQ(record->windows_shown + record->windows_shown_unfocused, 0);
  // Only the exact word "--show" counts; headless_env is left alone here, so the spelling alone
  // decides.
  auto plain = options({"tavro", "--show=1"});
  ASSERT_TRUE(start(plain));
  EXPECT_EQ(record->windows_shown_unfocused, 0);
}

// A device paired, and not one datagram on the socket since start: the log
// says a firewall may be in the way. The paired device has no address, so
// nothing is sent that could draw an answer.
TEST_F(StartupTest, NothingArrivingWhileDevicesArePairedIsLogged) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  PairedPeer away;
  away.id = parse_peer_id(hex_encode(pk)).value();
  away.device = DeviceInfo{"Away", DeviceKind::Windows};
  away.addr = NodeAddress{away.id, {}};
  write(data_dir() / "peers.json", peers_to_json({away}));
  LogCapture log;
  auto o = options();
  o.quiet_socket_after = std::chrono::seconds(1);
  auto app = start(std::move(o));
  ASSERT_TRUE(app) << app.error().text();
  std::uint16_t port = 0;
  for (const auto& transport : (*app)->node().address().addrs)
    if (const auto* ip = std::get_if<TransportAddress::Ip>(&transport.value)) port = ip->addr.port;
  const std::string expected = fmt::format(
      "warning nothing has arrived on UDP port {} in 1 s although 1 device is paired: if it is on, a firewall may be "
      "dropping the traffic",
      port);
  EXPECT_TRUE(wait_for([&] {
    for (const auto& line : log.lines())
      if (line.starts_with(expected)) return true;
    return false;
  })) << expected;
}

TEST(LaunchFilesFilter, KeepsExistingRegularFilesInOrder) {
  TempDir dir;
  std::ofstream(dir.path / "a.txt") << "a";
  std::ofstream(dir.path / "c.txt") << "c";
  std::filesystem::create_directories(dir.path / "folder");
  // The first entry is skipped as the program name although a.txt exists, so a.txt comes back
  // once, from the end. Names are looked up in dir.path but returned as written.
  std::vector<std::string> argv = {"a.txt", "c.txt", "--x", "b", "folder", "--c.txt", "a.txt"};
  EXPECT_EQ(filter_launch_files(argv, dir.path), (std::vector<std::string>{"c.txt", "a.txt"}));
  EXPECT_TRUE(filter_launch_files({}, dir.path).empty());
}

}  // namespace
}  // namespace tavro::test
