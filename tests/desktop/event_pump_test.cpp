#include "desktop/app/event_pump.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <fstream>
#include <future>

#include "core/base/atomic_file.hpp"
#include "core/base/hex.hpp"
#include "core/base/uuid_v4.hpp"
#include "core/transfer/transfer.hpp"
#include "desktop/app/app_host.hpp"
#include "desktop/app/open_item.hpp"
#include "desktop/app/outbox_delivery.hpp"
#include "desktop/clipboard/clipboard_sync.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "tests/desktop/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro::test {
namespace {

using OJson = nlohmann::ordered_json;

// A peer id with the bytes 1, 2, 3 and so on. No test pairs it, so toasts from it are titled with
// the hex of its first five bytes, 0102030405.
PeerId stranger() {
  PeerId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

// Fills the whole id with one byte, so equal seeds give the same transfer and different seeds
// never collide.
TransferId transfer_id(std::uint8_t seed) {
  TransferId id{};
  id.fill(seed);
  return id;
}

struct EventPumpTest : AppTest {
  // Set anew for each test in SetUp. It points at an app that make_app returned by reference, so
  // the fixture does not delete it.
  TestApp* a = nullptr;
  void SetUp() override { a = &make_app("Alpha"); }
  // A plain function wins over the template for an exact match, so ContentReceived events come
  // here; both overloads do the same thing.
  void feed(CoreEvent::ContentReceived e) { handle_core_event(*a->app, CoreEvent{std::move(e)}); }
  template <class E>
  void feed(E e) {
    // Runs the handler on the test's own thread, with no channel or pump between the event and its
    // effects.
    handle_core_event(*a->app, CoreEvent{std::move(e)});
  }
  // Returns a copy taken inside record->with, so a test can index the list while a running pump
  // goes on adding to it.
  std::vector<OJson> events() const { return a->record->with([&] { return a->record->events; }); }
};

// The same text takes two forms: opening and filing use the address without its outer spaces,
// while the toast shows the text exactly as it arrived.
TEST_F(EventPumpTest, LinkIsOpenedAndStoredTrimmedWhileTheToastKeepsTheSpaces) {
  std::string text = "  https://example.org/a?b=1  ";
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, text});
  EXPECT_EQ(a->record->opened, std::vector<std::string>{"https://example.org/a?b=1"});
  auto inbox = a->app->state->inbox.read();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].content, InboxContent{InboxContent::Link{"https://example.org/a?b=1"}});
  EXPECT_EQ(inbox[0].from, stranger().to_string());
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 1u);
  // The inbox event wraps the JSON of the stored item itself, so the page and the store agree on
  // its id and date.
  EXPECT_EQ(emitted[0], (OJson{{"type", "inbox"}, {"item", inbox_item_json(inbox[0])}}));
  ASSERT_EQ(a->record->toasts.size(), 1u);
  EXPECT_EQ(a->record->toasts[0], std::make_pair(std::string("0102030405"), text));
}

// Each link fails a different condition: the first has another scheme, the second has its scheme
// in capitals, which the test for web addresses does not accept, and the third comes with the
// switch off. All three are still filed and toasted.
TEST_F(EventPumpTest, LinksAreOpenedOnlyForWebAddressesWithTheSwitchOn) {
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "ftp://example.org/file"});
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "HTTPS://example.org"});
  a->app->state->open_links = false;
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "https://example.org"});
  EXPECT_TRUE(a->record->opened.empty());
  auto inbox = a->app->state->inbox.read();
  ASSERT_EQ(inbox.size(), 3u);
  // The inbox lists the newest item first, so the link fed first is at index 2.
  EXPECT_EQ(inbox[2].content, InboxContent{InboxContent::Link{"ftp://example.org/file"}});
  EXPECT_EQ(a->record->toasts.size(), 3u);
}

TEST_F(EventPumpTest, ClipboardTextGoesToTheClipboardOnlyWithSyncOnAndRaisesNoToast) {
  a->app->state->clipboard.sync_on = false;
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Clipboard, "copied"});
  EXPECT_TRUE(a->record->clipboard.empty());
  EXPECT_TRUE(a->record->toasts.empty());
  auto inbox = a->app->state->inbox.read();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].content, InboxContent{InboxContent::Clipboard{"copied"}});
  // With sync off nothing was written to the clipboard, so no echo mark may be left. A stray mark
  // would make the watcher swallow the user's own next copy of this text.
  EXPECT_FALSE(a->app->state->clipboard.take_if_echo("copied"));

  a->app->state->clipboard.sync_on = true;
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Clipboard, "again"});
  EXPECT_EQ(a->record->clipboard, std::vector<std::string>{"again"});
  EXPECT_TRUE(a->record->toasts.empty());
  // The write is marked as our own, so the watcher does not send it back once.
  EXPECT_TRUE(a->app->state->clipboard.take_if_echo("again"));
  // Taking the mark uses it up: if the user copies the same text later, it counts as a new copy.
  EXPECT_FALSE(a->app->state->clipboard.take_if_echo("again"));
}

TEST_F(EventPumpTest, ToastTitleIsThePeersNameWhenPaired) {
  auto& b = make_node("Beta");
  PairedPeer peer{b.id(), DeviceInfo{"Beta phone", DeviceKind::Iphone}, NodeAddress{b.id(), {}}, 1};
  // The peer has to be in the store before the event is handled, because the event carries only an
  // id and the toast's title is looked up from it.
  ASSERT_TRUE(a->node->node->peers().upsert(peer));
  feed(CoreEvent::ContentReceived{b.id(), ContentKind::Text, " hi "});
  ASSERT_EQ(a->record->toasts.size(), 1u);
  EXPECT_EQ(a->record->toasts[0], std::make_pair(std::string("Beta phone"), std::string(" hi ")));
  // Plain text is filed with its spaces, unlike a link, which is trimmed.
  EXPECT_EQ(a->app->state->inbox.read()[0].content, InboxContent{InboxContent::Text{" hi "}});
}

TEST_F(EventPumpTest, AFileWithoutRoomIsToldWithItsFigures) {
  feed(CoreEvent::NoRoomForFile{transfer_id(9), stranger(), "movie.mkv", 4'200'000'000, 1'500'000});
  ASSERT_EQ(a->record->toasts.size(), 1u);
  EXPECT_EQ(a->record->toasts[0], std::make_pair(std::string("0102030405"),
                                                 std::string("Not enough space for movie.mkv (4.2 GB needed, 1.5 MB free)")));
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (OJson{{"type", "transfer"},
                               {"id", hex_encode(transfer_id(9))},
                               {"peer", stranger().to_string()},
                               {"incoming", true},
                               {"name", "movie.mkv"},
                               {"bytes", 0},
                               {"size", 4'200'000'000},
                               {"state", "failed"},
                               {"error", "not enough space"},
                               {"kind", "no_space"}}));
}

TEST_F(EventPumpTest, ReceivedFileFromAStrangerWithThePackagedToast) {
  a->record->packaged = true;
  feed(CoreEvent::FileReceived{transfer_id(7), stranger(), "/downloads/Tavro/a&b<c>.txt", 9, false});
  ASSERT_EQ(a->record->packaged_toasts.size(), 1u);
  const std::string id = a->app->state->inbox.read()[0].id;
  EXPECT_EQ(a->record->packaged_toasts[0], "<toast launch=\"--open-item=" + id +
                                               "\"><visual><binding template=\"ToastGeneric\"><text>0102030405</text>"
                                               "<text>Saved a&amp;b&lt;c&gt;.txt</text></binding></visual></toast>");
  EXPECT_TRUE(a->record->toasts.empty());
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0], (OJson{{"type", "transfer"},
                               {"id", hex_encode(transfer_id(7))},
                               {"peer", stranger().to_string()},
                               {"incoming", true},
                               {"name", "a&b<c>.txt"},
                               {"bytes", 9},
                               {"size", 9},
                               {"state", "done"},
                               {"error", nullptr},
                               {"kind", nullptr}}));
  EXPECT_EQ(emitted[1]["type"], "inbox");
  EXPECT_EQ(emitted[1]["item"]["content"],
            (OJson{{"type", "file"}, {"path", "/downloads/Tavro/a&b<c>.txt"}, {"name", "a&b<c>.txt"}, {"size", 9}}));
}

TEST_F(EventPumpTest, ClipboardPictureIsAnImageItemWithoutTransferEventOrToast) {
  a->app->state->transfers.put(transfer_id(3), TransferView{stranger().to_string(), "clip.png", true, 5});
  RgbaImage image{2, 1, {1, 2, 3, 255, 4, 5, 6, 128}};
  auto png = a->node->dir.path / "clip.png";
  auto bytes = encode_png(image).value();
  std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  std::vector<ClipboardPicture> written;
  a->app->ops.write_clipboard_image = [&](ClipboardPicture p) { written.push_back(std::move(p)); };
  feed(CoreEvent::FileReceived{transfer_id(3), stranger(), png, bytes.size(), true});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].image, image);
  EXPECT_EQ(written[0].png, bytes);
  EXPECT_TRUE(a->app->state->clipboard.take_if_echo_image(picture_fingerprint(image.pixels)));
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0]["item"]["content"], (OJson{{"type", "image"}, {"path", png.string()}}));
  EXPECT_TRUE(a->record->toasts.empty());
  EXPECT_FALSE(a->app->state->transfers.get(transfer_id(3)));

  // A picture that does not decode stays off the clipboard; it is still filed.
  feed(CoreEvent::FileReceived{transfer_id(4), stranger(), a->node->dir.path / "missing.png", 5, true});
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(events().size(), 2u);
}

// Runs two paired apps and real transfers, so the events come from the core and not from the test.
TEST_F(EventPumpTest, AReceivedClipboardPictureGetsNoTransferRowWhileAFileGetsOneThatEnds) {
  auto& b = make_app("Beta");
  auto code = call(*a, "pairing_code");
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(call(b, "pair", {{"code", (*code)["code"]}}));
  a->app->state->clipboard.sync_on = false;
  // Subscribed before anything is sent, so the pump sees both transfers from their first event.
  spawn_event_pump(a->app, a->node->node->subscribe());
  auto picture = b.node->dir.path / "clip.png";
  auto notes = b.node->dir.path / "notes.txt";
  // These bytes are no PNG, yet the item below is still an image: its kind follows the flag given
  // to send_file, not the contents.
  std::ofstream(picture, std::ios::binary) << std::string(300'000, 'p');
  std::ofstream(notes) << "notes";
  // Chosen here, not inside the send, so that the rows can be searched for this id afterwards.
  auto picture_id = new_transfer_id();
  ASSERT_TRUE(run(send_file(b.node->node, a->node->id(), picture, picture_id, true)));
  ASSERT_TRUE(run(send_file(b.node->node, a->node->id(), notes, new_transfer_id(), false)));
  // Events are handled in order: the file's item comes after all of the picture's.
  ASSERT_TRUE(wait_for([&] { return a->record->events_of("inbox").size() == 2; }));
  EXPECT_EQ(a->record->events_of("inbox")[0]["item"]["content"]["type"], "image");
  auto rows = a->record->events_of("transfer");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_NE(row["id"], hex_encode(picture_id)) << row.dump();
  EXPECT_EQ(rows.back()["name"], "notes.txt");
  EXPECT_EQ(rows.back()["state"], "done");
}

TEST_F(EventPumpTest, TransferLifecycle) {
  auto peer = stranger();
  feed(CoreEvent::TransferStarted{transfer_id(1), peer, "big.bin", 100, 40, true});
  feed(CoreEvent::TransferProgress{transfer_id(1), 70, 100});
  feed(CoreEvent::TransferProgress{transfer_id(9), 70, 100});  // not in the table
  feed(CoreEvent::TransferCompleted{transfer_id(1), peer});
  feed(CoreEvent::TransferCompleted{transfer_id(1), peer});
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 4u);
  auto expect = [&](std::size_t i, bool incoming, const char* name, std::uint64_t bytes, std::uint64_t size,
                    const char* state) {
    EXPECT_EQ(emitted[i], (OJson{{"type", "transfer"},
                                 {"id", hex_encode(transfer_id(1))},
                                 {"peer", peer.to_string()},
                                 {"incoming", incoming},
                                 {"name", name},
                                 {"bytes", bytes},
                                 {"size", size},
                                 {"state", state},
                                 {"error", nullptr},
                                 {"kind", nullptr}}))
        << i;
  };
  expect(0, false, "big.bin", 40, 100, "running");
  expect(1, false, "big.bin", 70, 100, "running");
  expect(2, false, "big.bin", 100, 100, "done");
  expect(3, false, "", 0, 0, "done");
}

TEST_F(EventPumpTest, FailuresAreCancelledOrFailedByTheirKindAndKeepTheirText) {
  feed(CoreEvent::TransferStarted{transfer_id(1), stranger(), "a.txt", 9, 0, false});
  feed(CoreEvent::TransferStarted{transfer_id(2), stranger(), "b.txt", 9, 0, true});
  feed(CoreEvent::TransferStarted{transfer_id(3), stranger(), "cancelled.txt", 9, 0, true});
  feed(CoreEvent::TransferFailed{transfer_id(1), "transfer was cancelled", FailureKind::cancelled});
  feed(CoreEvent::TransferFailed{transfer_id(2), "connection lost after 5 of 9 bytes", FailureKind::connection_lost});
  feed(CoreEvent::TransferFailed{transfer_id(2), "connection lost after 5 of 9 bytes", FailureKind::connection_lost});
  // The words of the message decide nothing.
  feed(CoreEvent::TransferFailed{transfer_id(3), "cannot read /x/cancelled.txt: Permission denied"});
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 6u);
  EXPECT_EQ(emitted[3]["state"], "cancelled");
  EXPECT_EQ(emitted[3]["error"], "transfer was cancelled");
  EXPECT_EQ(emitted[3]["kind"], "cancelled");
  EXPECT_EQ(emitted[3]["incoming"], true);
  EXPECT_EQ(emitted[3]["bytes"], 0);
  EXPECT_EQ(emitted[3]["size"], 9);
  EXPECT_EQ(emitted[4]["state"], "failed");
  EXPECT_EQ(emitted[4]["incoming"], false);
  EXPECT_EQ(emitted[4]["error"], "connection lost after 5 of 9 bytes");
  EXPECT_EQ(emitted[4]["kind"], "connection_lost");
  EXPECT_EQ(emitted[5]["state"], "failed");
  EXPECT_EQ(emitted[5]["error"], "cannot read /x/cancelled.txt: Permission denied");
  EXPECT_EQ(emitted[5]["kind"], "other");
}

TEST_F(EventPumpTest, PairingEmitsPairedThenThePeerList) {
  auto& b = make_node("Beta");
  PairedPeer peer{b.id(), DeviceInfo{"Beta", DeviceKind::Mac}, NodeAddress{b.id(), {}}, 1};
  ASSERT_TRUE(a->node->node->peers().upsert(peer));
  feed(CoreEvent::PeerPaired{peer});
  feed(CoreEvent::RequestRefused{b.id(), ErrorCode::NotPaired});
  auto emitted = events();
  ASSERT_EQ(emitted.size(), 2u);
  OJson peer_object = {{"id", b.id().to_string()}, {"name", "Beta"}, {"kind", "mac"}};
  EXPECT_EQ(emitted[0], (OJson{{"type", "paired"}, {"peer", peer_object}}));
  // Listed with whether it is there: b was stored without ever connecting.
  OJson listed = peer_object;
  listed["present"] = false;
  EXPECT_EQ(emitted[1], (OJson{{"type", "peers"}, {"peers", OJson::array({listed})}}));
}

// The channel holds two events and five are sent before the pump reads, so ids 0, 1 and 2 are lost
// and 3 and 4 remain. The subscription has to exist before the sends, and the pump has to start
// after them, or nothing would overflow.
TEST_F(EventPumpTest, ThePumpSkipsLostEventsAndKeepsGoing) {
  auto channel = std::make_shared<CoreEvents>(2);
  auto subscription = CoreEvents::subscribe(channel, pool.get_executor());
  for (std::uint8_t i = 0; i < 5; ++i)
    channel->send(CoreEvent{CoreEvent::TransferStarted{transfer_id(i), stranger(), "f", 1, 0, false}});
  spawn_event_pump(a->app, std::move(subscription));
  ASSERT_TRUE(wait_for([&] { return events().size() == 2; }));
  channel->send(CoreEvent{CoreEvent::TransferStarted{transfer_id(9), stranger(), "g", 1, 0, false}});
  ASSERT_TRUE(wait_for([&] { return events().size() == 3; }));
  EXPECT_EQ(events()[0]["id"], hex_encode(transfer_id(3)));
  EXPECT_EQ(events()[2]["name"], "g");
}

TEST_F(EventPumpTest, AnEventThatFailsCostsOnlyItselfAndThePumpGoesOn) {
  // A shell whose emit refuses text that is not UTF-8, as a strict JSON
  // writer does.
  a->app->ops.emit = [record = a->record](const OJson& payload) {
    (void)payload.dump();
    std::lock_guard guard(record->lock);
    record->events.push_back(payload);
  };
  LogCapture log;
  auto channel = std::make_shared<CoreEvents>(16, core_event_must_keep);
  spawn_event_pump(a->app, CoreEvents::subscribe(channel, pool.get_executor()));
  // The byte e9 followed by a slash is not valid UTF-8, so the inbox event that carries this path
  // makes emit throw.
  const std::string odd_path = "/tmp/caf\xe9/a.txt";
  channel->send(CoreEvent{CoreEvent::FileReceived{transfer_id(1), stranger(), odd_path, 3, false}});
  channel->send(CoreEvent{CoreEvent::ContentReceived{stranger(), ContentKind::Text, "after"}});

  ASSERT_TRUE(wait_for([&] { return a->record->events_of("inbox").size() == 1; }));
  EXPECT_EQ(a->record->events_of("inbox")[0]["item"]["content"]["text"], "after");
  auto inbox = a->app->state->inbox.read();
  // The file was filed before its event failed, so it is in the inbox too, at index 1 below the
  // newer text.
  ASSERT_EQ(inbox.size(), 2u);
  // The stored path keeps its bytes; only text sent out replaces them.
  EXPECT_EQ(std::get<InboxContent::File>(inbox[1].content.value).path, odd_path);
  // No waiting is needed here: events are handled in order, so the failure was logged before the
  // second event's item appeared.
  bool logged = false;
  for (const auto& line : log.lines()) logged = logged || line.starts_with("error event not fully handled: ");
  EXPECT_TRUE(logged);
}

TEST_F(EventPumpTest, ALinkFloodOpensAFewAndFilesEveryOne) {
  // The hour-long interval keeps the waiting links from getting a turn while the test runs, so the
  // opened list stays at the first four.
  a->app->state->links = std::make_shared<LinkQueue>(pool.get_executor(), LinkQueueLimits{4, 1h, 16});
  LogCapture log;
  for (int i = 0; i < 300; ++i)
    feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "https://example.org/" + std::to_string(i)});
  EXPECT_EQ(a->record->events_of("inbox").size(), 300u);
  // Four at once; sixteen wait their turn; the rest are only filed.
  EXPECT_EQ(a->record->with([&] { return a->record->opened; }),
            (std::vector<std::string>{"https://example.org/0", "https://example.org/1", "https://example.org/2",
                                      "https://example.org/3"}));
  // Of 300 links, 4 open and 16 wait, which leaves 280 over the limit; they share one warning, so
  // a flood of links does not flood the log.
  int told = 0;
  for (const auto& line : log.lines())
    told += line.starts_with("warning links are arriving faster than they can be opened") ? 1 : 0;
  EXPECT_EQ(told, 1);
}

TEST_F(EventPumpTest, LinksThatWaitTheirTurnAreOpenedInOrder) {
  // Ten links fit within two opened at once and sixteen waiting, so none is dropped, and the short
  // interval lets the waiting ones follow soon.
  a->app->state->links = std::make_shared<LinkQueue>(pool.get_executor(), LinkQueueLimits{2, 20ms, 16});
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("https://example.org/" + std::to_string(i));
    feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, sent.back()});
  }
  ASSERT_TRUE(wait_for([&] { return a->record->with([&] { return a->record->opened.size(); }) == 10; }));
  EXPECT_EQ(a->record->with([&] { return a->record->opened; }), sent);
}

TEST_F(EventPumpTest, InboxSavesCoalesceAndNeverHoldUpThePump) {
  // Both blocking workers are kept busy, so no save can run yet.
  std::promise<void> release;
  // Shared, so that both parked tasks can wait on the same release, each through its own copy.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> parked{0};
  for (int i = 0; i < 2; ++i)
    asio::post(a->node->node->blocking_pool(), [gate, &parked] {
      ++parked;
      gate.wait();
    });
  // Until both tasks are running, a worker could still be free and pick up a save, which would
  // break the zero checked below.
  ASSERT_TRUE(wait_for([&] { return parked.load() == 2; }));

  for (int i = 0; i < 100; ++i)
    feed(CoreEvent::ContentReceived{stranger(), ContentKind::Text, "text " + std::to_string(i)});
  // Every item reached the page while nothing could be written.
  EXPECT_EQ(a->record->events_of("inbox").size(), 100u);
  EXPECT_EQ(a->app->state->inbox.saves(), 0u);

  // Frees both workers. Had an assertion returned earlier, destroying the promise would free them
  // as well, since wait does not throw.
  release.set_value();
  const auto file = a->node->dir.path / "inbox.json";
  ASSERT_TRUE(wait_for([&] {
    if (a->app->state->inbox.saves() == 0) return false;
    auto text = read_file_if_exists(file);
    // Two levels to check: the read may have failed, or it may have worked and found no file yet.
    if (!text || !*text) return false;
    auto items = inbox_from_json(**text);
    return items && items->size() == 100;
  }));
  // One save wrote all of them.
  EXPECT_EQ(a->app->state->inbox.saves(), 1u);
}

// What waits for a device goes as soon as it shows itself, or as soon as a
// relay connection is back (any device may be reachable through it again).
TEST_F(EventPumpTest, ADeviceSeenOrARelayBackMakesWhatWaitsDueNow) {
  a->app->state->outbox = std::make_shared<OutboxState>(a->node->dir.path / "outbox.json");
  auto& outbox = *a->app->state->outbox;
  const std::string seen_peer = stranger().to_string();
  const std::string other = std::string(64, 'e');
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  outbox.retries[seen_peer] = {later, std::chrono::seconds(300)};
  outbox.retries[other] = {later, std::chrono::seconds(300)};

  feed(CoreEvent::PeerSeen{stranger()});
  EXPECT_FALSE(outbox.retries.contains(seen_peer));
  EXPECT_TRUE(outbox.retries.contains(other));
  feed(CoreEvent::RelayConnected{});
  EXPECT_TRUE(outbox.retries.empty());
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

TEST_F(EventPumpTest, NotificationsSpeakThePagesLanguageElseTheSystemsElseEnglish) {
  std::string system = "C";
  a->app->ops.system_language = [&] { return system; };
  // What the shell is told to speak (the tray menu) as the page names its
  // language.
  std::vector<Language> told;
  a->app->ops.language_changed = [&](Language language) { told.push_back(language); };
  auto last_body = [&] { return a->record->with([&] { return a->record->toasts.back().second; }); };
  auto file = [&](std::uint8_t n) {
    feed(CoreEvent::FileReceived{transfer_id(n), stranger(), "/downloads/Tavro/notes.txt", 5, false});
  };
  file(1);
  EXPECT_EQ(last_body(), "Saved notes.txt");
  system = "tr_TR.UTF-8";
  file(2);
  EXPECT_EQ(last_body(), "notes.txt kaydedildi");
  ASSERT_TRUE(call(*a, "set_language", {{"language", "en-US"}}));
  file(3);
  EXPECT_EQ(last_body(), "Saved notes.txt");
  system = "C";
  ASSERT_TRUE(call(*a, "set_language", {{"language", "tr"}}));
  file(4);
  EXPECT_EQ(last_body(), "notes.txt kaydedildi");
  feed(CoreEvent::NoRoomForFile{transfer_id(5), stranger(), "movie.mkv", 4'200'000'000, 1'500'000});
  EXPECT_EQ(last_body(), "movie.mkv için yeterli yer yok (4.2 GB gerekli, 1.5 MB boş)");
  EXPECT_EQ(call(*a, "set_language", {{"language", 1}}).error(),
            "invalid args `language` for command `set_language`: expected a string, got number");
  // A tag that names no language leaves the system's.
  system = "tr_TR.UTF-8";
  ASSERT_TRUE(call(*a, "set_language", {{"language", "C"}}));
  EXPECT_EQ(told, (std::vector<Language>{Language::english, Language::turkish, Language::turkish}));
}

TEST_F(EventPumpTest, AFileAFolderOrAWebLinkCanBeOpenedFromItsNotificationAndTextCannot) {
  a->app->state->open_links = false;
  feed(CoreEvent::FileReceived{transfer_id(1), stranger(), "/downloads/Tavro/notes.txt", 5, false});
  CoreEvent::FileReceived folder{transfer_id(2), stranger(), "/downloads/Tavro/Photos", 50, false};
  folder.folder = true;
  feed(folder);
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, " https://example.org/a "});
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "file:///etc/passwd"});
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Text, "/etc/passwd"});
  auto actions = a->record->with([&] { return a->record->toast_actions; });
  ASSERT_EQ(actions.size(), 5u);
  for (int i : {0, 1, 2}) {
    ASSERT_TRUE(actions[i]) << i;
    EXPECT_EQ(actions[i]->label, "Open");
  }
  EXPECT_FALSE(actions[3]) << "a link that is no web address";
  EXPECT_FALSE(actions[4]) << "text";
  EXPECT_TRUE(a->record->opened.empty());
  // Picked in another order than they came: each opens its own item.
  actions[2]->run();
  actions[0]->run();
  actions[1]->run();
  EXPECT_EQ(a->record->opened, (std::vector<std::string>{"https://example.org/a", "/downloads/Tavro/notes.txt",
                                                         "/downloads/Tavro/Photos"}));
}

TEST_F(EventPumpTest, AnActionWhoseItemLeftTheInboxOpensNothing) {
  feed(CoreEvent::FileReceived{transfer_id(1), stranger(), "/downloads/Tavro/first.txt", 5, false});
  auto first = a->record->with([&] { return a->record->toast_actions.back(); });
  ASSERT_TRUE(first);
  for (std::uint8_t n = 0; n < inbox_capacity; ++n)
    feed(CoreEvent::ContentReceived{stranger(), ContentKind::Text, "filler"});
  first->run();
  EXPECT_TRUE(a->record->opened.empty());
}

TEST_F(EventPumpTest, APackagedToastsClickHandedOverOpensItsItemAndNothingElse) {
  a->record->packaged = true;
  a->app->state->open_links = false;
  feed(CoreEvent::FileReceived{transfer_id(1), stranger(), "/downloads/Tavro/notes.txt", 5, false});
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Link, "https://example.org/a"});
  feed(CoreEvent::ContentReceived{stranger(), ContentKind::Text, "/etc/passwd"});
  auto items = a->app->state->inbox.read();  // newest first
  ASSERT_EQ(items.size(), 3u);
  auto toasts = a->record->with([&] { return a->record->packaged_toasts; });
  ASSERT_EQ(toasts.size(), 3u);
  EXPECT_TRUE(toasts[0].starts_with("<toast launch=\"--open-item=" + items[2].id + "\">")) << toasts[0];
  EXPECT_TRUE(toasts[1].starts_with("<toast launch=\"--open-item=" + items[1].id + "\">")) << toasts[1];
  EXPECT_TRUE(toasts[2].starts_with("<toast><visual>")) << "text opens nothing: " << toasts[2];

  auto handlers = control_handlers(a->app, [] { return true; });
  auto click = [&](const std::string& argument) {
    auto id = open_item_id({"tavro", argument});
    return handlers.handover({}, id ? *id : argument);
  };
  EXPECT_FALSE(click(open_item_argument(items[1].id)));
  EXPECT_FALSE(click(open_item_argument(items[2].id)));
  EXPECT_EQ(a->record->opened, (std::vector<std::string>{"https://example.org/a", "/downloads/Tavro/notes.txt"}));
  // Text, an id the inbox never held, and what is no id at all: nothing
  // opens, nothing fails, and the window stays as it was.
  for (const std::string& bad :
       {open_item_argument(items[0].id), open_item_argument(new_uuid_v4()), std::string("/downloads/Tavro/notes.txt"),
        std::string("https://example.org/a"), std::string("../../etc/passwd")})
    EXPECT_FALSE(click(bad)) << bad;
  EXPECT_EQ(a->record->opened.size(), 2u);
  EXPECT_EQ(a->record->windows_shown, 0);
  // A second start with nothing to open still shows the window, as before.
  EXPECT_FALSE(handlers.handover({}, std::nullopt));
  EXPECT_EQ(a->record->windows_shown, 1);
}

}  // namespace
}  // namespace tavro::test
