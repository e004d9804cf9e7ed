#include "desktop/app/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/hex.hpp"
#include "desktop/app/event_pump.hpp"
#include "desktop/page/page_events.hpp"
#include "tests/desktop/app_fixture.hpp"

namespace tavro::test {
namespace {

using Json = nlohmann::json;

// Takes ordered_json, which keeps keys as they were inserted; plain nlohmann::json sorts them by
// name. Comparing the result with a vector therefore checks the key order as well as the set of
// keys.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

struct CommandsTest : AppTest {
  // Pairs b with a through the commands; returns b's peer object for a.
  nlohmann::ordered_json pair_apps(TestApp& a, TestApp& b) {
    // The code comes from a and is handed to b, so the answer describes a, the device b has just
    // gained. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one.
    auto code = call(a, "pairing_code");
    EXPECT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(keys_of(*code), (std::vector<std::string>{"code", "svg"}));
    auto peer = call(b, "pair", {{"code", (*code)["code"].get<std::string>()}});
    EXPECT_TRUE(peer.has_value()) << peer.error();
    return *peer;
  }
};

TEST_F(CommandsTest, SnapshotHasItsKeysInOrderAndFollowsTheSwitch) {
  auto& a = make_app("Alpha");
  auto& b = make_app("Beta");
  auto peer = pair_apps(a, b);
  EXPECT_EQ(keys_of(peer), (std::vector<std::string>{"id", "name", "kind"}));
  EXPECT_EQ(peer["id"], a.node->id().to_string());
  EXPECT_EQ(peer["name"], "Alpha");
  EXPECT_EQ(peer["kind"], "linux");

  auto snapshot = call(b, "snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(keys_of(*snapshot),
            (std::vector<std::string>{"me", "meKind", "peers", "inbox", "clipboardSync", "keepArchives",
                                      "connectionPaths", "connections", "queued", "meId"}));
  EXPECT_EQ((*snapshot)["me"], "Beta");
  EXPECT_EQ((*snapshot)["meKind"], "linux");
  EXPECT_EQ((*snapshot)["meId"], b.node->id().to_string());
  ASSERT_EQ((*snapshot)["peers"].size(), 1u);
  // Listed with whether it is there: pairing left the two connected.
  auto listed = peer;
  listed["present"] = true;
  EXPECT_EQ((*snapshot)["peers"][0], listed);
  EXPECT_EQ((*snapshot)["inbox"], nlohmann::ordered_json::array());
  EXPECT_EQ((*snapshot)["clipboardSync"], true);
  // Pairing left b connected to a, straight over loopback.
  const auto& connection = (*snapshot)["connections"][a.node->id().to_string()];
  EXPECT_EQ(connection["path"], "direct");
  EXPECT_TRUE(connection["rttMs"].is_number()) << connection.dump();

  ASSERT_TRUE(call(b, "set_clipboard_sync", {{"on", false}}));
  EXPECT_EQ((*call(b, "snapshot"))["clipboardSync"], false);

  // The switch the node reads for received folders.
  EXPECT_EQ((*snapshot)["keepArchives"], false);
  ASSERT_TRUE(call(b, "set_keep_archives", {{"on", true}}));
  EXPECT_EQ((*call(b, "snapshot"))["keepArchives"], true);
  EXPECT_TRUE(b.app->state->keep_archives->load());
}

TEST(PeerPathJson, SaysHowADeviceIsReachedAndItsRoundTrip) {
  using Route = PeerPath::Route;
  // Times are in microseconds and come out in milliseconds with one decimal, cut and not rounded:
  // 31260 is 31.26 ms and is written 31.2, while 412 becomes 0.4. Without a measured time the key
  // stays, with null as its value.
  const std::pair<PeerPath, const char*> cases[] = {
      {{Route::direct, std::chrono::microseconds(412)}, R"({"path":"direct","rttMs":0.4})"},
      {{Route::relayed, std::chrono::microseconds(31'260)}, R"({"path":"relayed","rttMs":31.2})"},
      {{Route::relayed, std::nullopt}, R"({"path":"relayed","rttMs":null})"},
      {{Route::not_connected, std::nullopt}, R"({"path":"none","rttMs":null})"},
  };
  for (const auto& [path, json] : cases) EXPECT_EQ(peer_path_json(path).dump(), json);
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  auto& a = make_app("Alpha");
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The peer "x" names no device, yet send_text complains of the missing key, so arguments are
  // checked before the peer is looked up. For `paths` the type named is that of the whole value,
  // hence "got array" when just one entry is a number.
  std::vector<Case> cases = {
      {"set_clipboard_sync", {{"on", "true"}},
       "invalid args `on` for command `set_clipboard_sync`: expected a boolean, got string"},
      {"set_clipboard_sync", Json::object(), "command set_clipboard_sync missing required key on"},
      {"send_text", {{"peer", "x"}, {"text", "hi"}}, "command send_text missing required key clipboard"},
      {"send_files", {{"peer", "x"}, {"paths", {"a", 1}}},
       "invalid args `paths` for command `send_files`: expected an array of strings, got array"},
      {"pair", {{"code", 7}}, "invalid args `code` for command `pair`: expected a string, got number"},
      {"no_such_command", Json::object(), "command no_such_command not found"},
      {"snapshot", Json::array(), "command snapshot takes an object of arguments, got array"},
  };
  for (const auto& c : cases) {
    auto result = call(a, c.command, c.args);
    ASSERT_FALSE(result.has_value()) << c.command;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(a.app->state->clipboard.sync_on.load());
  // Extra keys are ignored.
  EXPECT_TRUE(call(a, "set_open_links", {{"on", false}, {"extra", 1}}));
  EXPECT_FALSE(a.app->state->open_links.load());
}

TEST_F(CommandsTest, CancelMatchesTheLowerCaseIdExactly) {
  auto& a = make_app("Alpha");
  TransferId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  a.app->state->transfers.put(id, TransferView{a.node->id().to_string(), "f.txt", false, 10});
  auto control = a.node->node->register_transfer(id);
  std::string lower = hex_encode(id);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(*call(a, "cancel", {{"id", upper}}), false);
  EXPECT_FALSE(control->is_cancelled());
  EXPECT_EQ(*call(a, "cancel", {{"id", lower}}), true);
  EXPECT_TRUE(control->is_cancelled());
  // The entry stays until the transfer's end event; the node has let go.
  a.node->node->unregister_transfer(id);
  EXPECT_EQ(*call(a, "cancel", {{"id", lower}}), false);
  EXPECT_EQ(*call(a, "cancel", {{"id", "00"}}), false);

  // Running before the table has it: still cancelled, in lower case only.
  TransferId early = id;
  early[0] = 0x01;
  auto early_control = a.node->node->register_transfer(early);
  std::string early_upper = hex_encode(early);
  for (auto& c : early_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*call(a, "cancel", {{"id", early_upper}}), false);
  EXPECT_FALSE(early_control->is_cancelled());
  EXPECT_EQ(*call(a, "cancel", {{"id", hex_encode(early)}}), true);
  EXPECT_TRUE(early_control->is_cancelled());
}

TEST_F(CommandsTest, SendFilesToAMalformedIdIsUnknownDeviceAndStartsNothing) {
  auto& a = make_app("Alpha");
  std::string id63(63, 'a');
  auto result = call(a, "send_files", {{"peer", id63}, {"paths", {"/etc/hostname"}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unknown device");
  // Neither the node nor the app's record may show an event, which is how the test sees that no
  // transfer began.
  EXPECT_TRUE(a.node->drain().empty());
  EXPECT_TRUE(a.record->with([&] { return a.record->events.empty(); }));
}

TEST_F(CommandsTest, TakeLaunchFilesEmptiesTheList) {
  auto& a = make_app("Alpha");
  a.app->launch_files.set({"/tmp/a.txt", "/tmp/b.txt"});
  EXPECT_EQ(*call(a, "take_launch_files"), nlohmann::ordered_json({"/tmp/a.txt", "/tmp/b.txt"}));
  EXPECT_EQ(*call(a, "take_launch_files"), nlohmann::ordered_json::array());
}

// A folder counts as a folder, a link to one as what the send makes of it
// (not packed), anything else, missing paths included, as a file.
TEST_F(CommandsTest, PathKindsTellFoldersFromFiles) {
  auto& a = make_app("Alpha");
  const auto root = a.node->dir.path;
  std::filesystem::create_directories(root / "album");
  std::ofstream(root / "a.txt") << "a";
  std::filesystem::create_directory_symlink(root / "album", root / "link");
  auto kinds = call(a, "path_kinds",
                    {{"paths",
                      {(root / "a.txt").string(), (root / "album").string(), (root / "link").string(),
                       (root / "missing").string()}}});
  ASSERT_TRUE(kinds) << kinds.error();
  EXPECT_EQ(*kinds, nlohmann::ordered_json({false, true, false, false}));
}

// Settings show the partial files waiting for a resume and clear them;
// one written just now (a receive may be running) stays.
TEST_F(CommandsTest, WaitingPartialFilesAreShownAndCleared) {
  auto& a = make_app("Alpha");
  const auto partials = a.node->node->receive_folder() / ".tavro-partial";
  EXPECT_EQ(*call(a, "waiting_partials"), (nlohmann::ordered_json{{"files", 0}, {"bytes", 0}}));
  std::filesystem::create_directories(partials);
  std::ofstream(partials / "old.part") << std::string(1000, 'x');
  std::ofstream(partials / "now.part") << std::string(24, 'x');
  std::filesystem::last_write_time(partials / "old.part",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(*call(a, "waiting_partials"), (nlohmann::ordered_json{{"files", 2}, {"bytes", 1024}}));
  EXPECT_EQ(*call(a, "clear_partials"), (nlohmann::ordered_json{{"files", 1}, {"bytes", 24}}));
  EXPECT_FALSE(std::filesystem::exists(partials / "old.part"));
  EXPECT_TRUE(std::filesystem::exists(partials / "now.part"));
}

TEST_F(CommandsTest, UnpairOfAnUnknownPeerSucceedsAndEmitsPeers) {
  auto& a = make_app("Alpha");
  auto& b = make_app("Beta");
  pair_apps(a, b);
  // A well-formed id that b never paired with: the unpair succeeds and the event carries the
  // unchanged list, still holding a.
  auto stranger = make_node("Stranger").id().to_string();
  auto result = call(b, "unpair", {{"peer", stranger}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());
  auto peers = b.record->events_of("peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(keys_of(peers[0]), (std::vector<std::string>{"type", "peers"}));
  EXPECT_EQ(peers[0]["peers"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(b.node->dir.path / "inbox.json"));

  EXPECT_EQ(call(b, "unpair", {{"peer", "nope"}}).error(), "Unknown device");
  ASSERT_TRUE(call(b, "unpair", {{"peer", a.node->id().to_string()}}));
  peers = b.record->events_of("peers");
  // The malformed id in between failed without an event, so the count has gone from one to two
  // only through the real unpair.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1]["peers"], nlohmann::ordered_json::array());
  EXPECT_EQ(call(b, "send_text", {{"peer", a.node->id().to_string()}, {"text", "hi"}, {"clipboard", false}}).error(),
            "this device is not paired");
}

TEST_F(CommandsTest, PairErrorsAreTheirTexts) {
  auto& a = make_app("Alpha");
  EXPECT_EQ(call(a, "pair", {{"code", "hello"}}).error(), "That isn't a Tavro pairing code.");
  auto own = call(a, "pairing_code");
  EXPECT_EQ(call(a, "pair", {{"code", (*own)["code"]}}).error(), "cannot pair a device with itself");
}

TEST_F(CommandsTest, SentTextArrivesInThePeersInboxThroughThePump) {
  auto& a = make_app("Alpha");
  auto& b = make_app("Beta");
  pair_apps(a, b);
  // Subscribed before b sends, so the arrival cannot slip by unseen; the pump turns a's node
  // events into the recorded ones the test waits for.
  spawn_event_pump(a.app, a.node->node->subscribe());
  auto sent = call(b, "send_text", {{"peer", a.node->id().to_string()}, {"text", "hello there"}, {"clipboard", false}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(wait_for([&] { return !a.record->events_of("inbox").empty(); }));
  auto item = a.record->events_of("inbox")[0]["item"];
  EXPECT_EQ(item["from"], b.node->id().to_string());
  EXPECT_EQ(item["content"], nlohmann::ordered_json({{"type", "text"}, {"text", "hello there"}}));
  auto snapshot = call(a, "snapshot");
  EXPECT_EQ((*snapshot)["inbox"][0], item);
  EXPECT_EQ(call(b, "send_clipboard", {{"peer", a.node->id().to_string()}}).error(), "Your clipboard is empty.");
}

TEST_F(CommandsTest, CommandsWithDroppedErrorsSucceed) {
  auto& a = make_app("Alpha");
  // The launcher fails on purpose here, and open_path must still report success.
  a.app->ops.open_with_shell = [](const std::string&) -> Result<void> { return fail("no launcher"); };
  EXPECT_TRUE(call(a, "open_path", {{"path", "/no/such/file"}}));
  EXPECT_TRUE(call(a, "open_downloads"));
  EXPECT_TRUE(std::filesystem::is_directory(a.node->node->receive_folder()));
  EXPECT_TRUE(call(a, "copy_text", {{"text", "x"}}));
  EXPECT_EQ(a.record->clipboard, std::vector<std::string>{"x"});
  EXPECT_TRUE(call(a, "hide"));
}

TEST_F(CommandsTest, OpenPathFindsAReceivedFileWhoseNameIsNotUtf8) {
  auto& a = make_app("Alpha");
  std::vector<std::string> opened;
  a.app->ops.open_with_shell = [&](const std::string& path) -> Result<void> {
    opened.push_back(path);
    return {};
  };
  const std::string real = "/home/u/Downloads/Tavro/caf\xe9.txt";
  a.app->state->inbox.add(
      InboxItem{"id-1", std::string(64, 'a'), {InboxContent::File{real, "caf\xe9.txt", 3, false}}, 1});
  // The page holds the path as the snapshot's JSON text gave it.
  auto snapshot = call(a, "snapshot");
  ASSERT_TRUE(snapshot);
  auto shown = nlohmann::json::parse(snapshot->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string text = shown["inbox"][0]["content"]["path"];
  ASSERT_NE(text, real);
  EXPECT_TRUE(call(a, "open_path", {{"path", text}}));
  EXPECT_TRUE(call(a, "open_path", {{"path", "/somewhere/else.txt"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{real, "/somewhere/else.txt"}));
}

}  // namespace
}  // namespace tavro::test
