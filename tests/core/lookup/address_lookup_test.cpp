// Finding a paired device again after it moved: which looked-up record
// counts, when a device publishes its own, and a node that reaches a moved
// peer through its record and keeps the new address.

#include "core/lookup/address_lookup.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <mutex>

#include "core/content/content.hpp"
#include "core/lookup/address_publisher.hpp"
#include "core/lookup/record_signer.hpp"
#include "core/pairing/pairing.hpp"
#include "tests/core/lookup/record_keys.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro::test {
namespace {

TransportAddress loopback(std::uint16_t port) {
  SocketAddress s;
  s.ip = {127, 0, 0, 1};
  s.port = port;
  return {TransportAddress::Ip{s}};
}

constexpr std::uint64_t now = 1'800'000'000;

std::vector<std::uint8_t> signed_by(const Key& key, const PeerId& claimed, std::uint64_t seq, std::uint64_t time,
                                    std::string relay_url) {
  AddressRecord record{NodeAddress{claimed, {relay(std::move(relay_url))}}, seq, time};
  return sign_record(record, key.seed).value();
}

FetchedRecord answer(std::string source, std::vector<std::uint8_t> bytes) {
  return {std::move(source), std::optional<std::vector<std::uint8_t>>{std::move(bytes)}};
}

TEST(NewestValidRecord, KeepsTheNewestRecordThePeerSignedAndSaysWhyTheRestDidNotCount) {
  const auto peer = key_from(1);
  const auto other = key_from(2);
  auto tampered = signed_by(peer, peer.id, 90, now, "https://tampered.example/");
  tampered[tampered.size() - 1] ^= 1;

  std::vector<FetchedRecord> fetched = {
      answer("older", signed_by(peer, peer.id, 5, now - 100, "https://old.example/")),
      answer("foreign", signed_by(other, other.id, 99, now, "https://other.example/")),
      answer("tampered", tampered),
      answer("stale", signed_by(peer, peer.id, 95, now - 25 * 3600, "https://stale.example/")),
      answer("future", signed_by(peer, peer.id, 96, now + 3600, "https://future.example/")),
      answer("newest", signed_by(peer, peer.id, 9, now - 10, "https://new.example/")),
      answer("truncated", std::vector<std::uint8_t>(10, 0)),
      {"down", fail("cannot connect")},
      {"empty", std::optional<std::vector<std::uint8_t>>{}},
  };
  auto outcome = newest_valid_record(fetched, peer.id, now);
  ASSERT_TRUE(outcome.record);
  EXPECT_EQ(outcome.record->seq, 9u);
  EXPECT_EQ(outcome.record->addr.addrs, std::vector<TransportAddress>{relay("https://new.example/")});
  const std::vector<std::string> expected = {
      "foreign: address record of another device",
      "tampered: address record with a bad signature",
      "stale: stale address record",
      "future: address record signed in the future",
      "truncated: address record too short",
      "down: cannot connect",
      "empty: no record",
  };
  EXPECT_EQ(outcome.problems, expected);

  // The order the sources answered in does not matter.
  std::reverse(fetched.begin(), fetched.end());
  EXPECT_EQ(newest_valid_record(fetched, peer.id, now).record->seq, 9u);
}

TEST(NewestValidRecord, NothingUsableIsNoRecord) {
  const auto peer = key_from(1);
  EXPECT_FALSE(newest_valid_record({}, peer.id, now).record);
  auto outcome = newest_valid_record({answer("s", signed_by(key_from(3), key_from(3).id, 1, now, "https://x.example/"))},
                                     peer.id, now);
  EXPECT_FALSE(outcome.record);
  EXPECT_EQ(outcome.problems.size(), 1u);
}

TEST(PublishWait, PublishesNewAddressesAtOnceRefreshesInTimeAndBacksOffAfterFailures) {
  using namespace std::chrono;
  using Clock = PublishState::Clock;
  const Clock::time_point t0 = Clock::time_point{} + hours(100);
  const std::vector<TransportAddress> home = {relay("https://home.example/")};
  const std::vector<TransportAddress> moved = {relay("https://away.example/")};

  PublishState fresh;
  PublishState published;
  published.published = home;
  published.published_at = t0;
  PublishState failed_thrice = fresh;
  failed_thrice.failures = 3;
  failed_thrice.last_attempt = t0;
  failed_thrice.attempted = home;
  PublishState failing_long = failed_thrice;
  failing_long.failures = 40;

  struct Case {
    const char* name;
    const PublishState* state;
    std::vector<TransportAddress> current;
    Clock::time_point now;
    std::optional<milliseconds> wait;
  };
  const std::vector<Case> cases = {
      {"nothing to publish", &fresh, {}, t0, std::nullopt},
      {"first start", &fresh, home, t0, milliseconds(0)},
      {"unchanged", &published, home, t0 + hours(1), duration_cast<milliseconds>(record_refresh_interval - hours(1))},
      {"refresh due", &published, home, t0 + record_refresh_interval, milliseconds(0)},
      {"moved", &published, moved, t0 + seconds(5), milliseconds(0)},
      {"after 3 failures", &failed_thrice, home, t0, milliseconds(4'000)},
      {"after 3 failures, later", &failed_thrice, home, t0 + seconds(10), milliseconds(0)},
      {"failures, then moved", &failed_thrice, moved, t0, publish_first_retry},
      {"never longer than the longest retry", &failing_long, home, t0, publish_longest_retry},
  };
  for (const auto& c : cases) EXPECT_EQ(publish_wait(*c.state, c.current, c.now), c.wait) << c.name;
}

TEST(RecordSigner, SignsRecordsThatVerifyAndRefusesAnotherKeysRecord) {
  const auto key = key_from(4);
  auto signer = RecordSigner::make(key.seed).value();
  AddressRecord record{NodeAddress{key.id, {relay("https://home.example/")}}, 3, now};
  auto bytes = signer->sign(record);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(verify_record(*bytes, key.id, now).value(), record);
  record.addr.id = key_from(5).id;
  EXPECT_FALSE(signer->sign(record));
}

// What the fake source answers; a test fills it once the nodes run.
struct StoredRecords {
  std::mutex lock;
  std::vector<std::vector<std::uint8_t>> records;
  std::atomic<int> asked{0};
};

LookupSource source_of(std::shared_ptr<StoredRecords> stored, std::string name) {
  return LookupSource{name, [stored](PeerId) -> asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> {
                        ++stored->asked;
                        std::lock_guard guard(stored->lock);
                        if (stored->records.empty()) co_return std::optional<std::vector<std::uint8_t>>{};
                        auto first = stored->records.front();
                        stored->records.erase(stored->records.begin());
                        co_return std::optional<std::vector<std::uint8_t>>{std::move(first)};
                      }};
}

struct MovedPeerTest : NodeTest {
  std::array<std::uint8_t, 32> a_seed{};
  std::array<std::uint8_t, 32> b_seed{};
  std::shared_ptr<StoredRecords> stored = std::make_shared<StoredRecords>();
  TestNode* a = nullptr;
  TestNode* b = nullptr;
  NodeAddress stale;

  void SetUp() override {
    a = &make_node("A", [&](NodeConfig& c) { a_seed = c.secret_key; });
    b = &make_node("B", [&](NodeConfig& c) {
      b_seed = c.secret_key;
      as_b(c, c.peers->path().parent_path());
    });
    auto code = run(make_code(a->node, a->pending_secrets)).value();
    b_dir = b->dir.path;
    ASSERT_TRUE(run(pair(b->node, code.code)));
    // B keeps a second device after A, to show A's entry stays in place.
    ASSERT_TRUE(b->node->peers().upsert(
        PairedPeer{key_from(9).id, DeviceInfo{"C", DeviceKind::Mac}, NodeAddress{key_from(9).id, {}}, 7}));
    stale = NodeAddress{a->id(), {loopback(free_udp_port())}};
    a_moves_away();
  }

  // Two sources asked together, as a lookup service and DNS would be; the
  // sequence numbers seen are kept in B's folder.
  void as_b(NodeConfig& c, const std::filesystem::path& dir) {
    c.lookup_sources = {source_of(stored, "one"), source_of(stored, "two")};
    c.lookup_race_delay = 50ms;
    c.seen_records = SeenRecords::load(dir / "record_seqs.json").value();
  }

  // A moved: what B stored leads nowhere now.
  void a_moves_away() {
    ASSERT_TRUE(b->node->peers().set_address(a->id(), stale));
    auto drop = [](std::shared_ptr<Node> node, PeerId peer) -> asio::awaitable<bool> {
      co_await node->drop_connection(peer, 0, "moved");
      co_return true;
    };
    run(drop(b->node, a->id()));
  }

  std::filesystem::path b_dir;

  std::vector<std::uint8_t> a_record(std::uint64_t seq, NodeAddress addr) {
    return sign_record(AddressRecord{std::move(addr), seq, seconds_since_1970()}, a_seed).value();
  }
};

TEST_F(MovedPeerTest, TheLookedUpAddressReachesItAndIsKeptInPlace) {
  {
    std::lock_guard guard(stored->lock);
    // A forgery naming a dead end answers first, with a larger number.
    auto forged = a_record(1'000, stale);
    forged[forged.size() - 1] ^= 1;
    stored->records = {forged, a_record(5, a->node->address())};
  }
  auto sent = run(send_text(b->node, a->id().to_string(), "found you", false));
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_TRUE(wait_for([&] { return !a->all_of<CoreEvent::ContentReceived>().empty(); }));
  EXPECT_EQ(stored->asked.load(), 2);

  auto list = b->node->peers().list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a->id());
  EXPECT_EQ(list[0].addr, a->node->address());
  EXPECT_EQ(list[0].device.name, "A");
  auto reloaded = PeerStore::load(b->node->peers().path()).value();
  EXPECT_EQ(reloaded->list(), list);
}

TEST_F(MovedPeerTest, WithoutAUsableRecordTheStoredAddressFailsAsBeforeAndStaysStored) {
  {
    std::lock_guard guard(stored->lock);
    // The same address B already has, and another device's record.
    auto c = key_from(9);
    stored->records = {a_record(5, stale),
                       sign_record(AddressRecord{NodeAddress{c.id, {relay("https://c.example/")}}, 6,
                                                 seconds_since_1970()},
                                   c.seed)
                           .value()};
  }
  auto sent = run(send_text(b->node, a->id().to_string(), "lost", false));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("A is not reachable: ")) << sent.error().text();
  EXPECT_EQ(b->node->peers().get(a->id())->addr, stale);
  EXPECT_EQ(b->node->connections_opened(), 0u);
}

// A record B saw once, handed back after A published a newer one, would
// lead B to wherever A was then; here it names A's live address, so only
// the sequence check stands between B and a wrong dial.
TEST_F(MovedPeerTest, AnOlderRecordThanOneSeenIsRefusedAlsoAfterARestart) {
  {
    std::lock_guard guard(stored->lock);
    stored->records = {a_record(50, a->node->address())};
  }
  ASSERT_TRUE(run(send_text(b->node, a->id().to_string(), "first", false)));
  EXPECT_EQ(SeenRecords::load(b_dir / "record_seqs.json").value()->highest(a->id()), 50u);

  auto replay_is_refused = [&](TestNode& device) {
    {
      std::lock_guard guard(stored->lock);
      stored->records = {a_record(49, a->node->address())};
    }
    auto sent = run(send_text(device.node, a->id().to_string(), "replayed", false));
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().text().starts_with("A is not reachable: ")) << sent.error().text();
    EXPECT_EQ(device.node->peers().get(a->id())->addr, stale);
  };
  a_moves_away();
  replay_is_refused(*b);

  // The same device started again from its folder remembers.
  b->node->close();
  auto& restarted = make_node("B", [&](NodeConfig& c) {
    c.secret_key = b_seed;
    c.peers = PeerStore::load(b_dir / "peers.json").value();
    as_b(c, b_dir);
  });
  ASSERT_EQ(restarted.node->peers().get(a->id())->addr, stale);
  replay_is_refused(restarted);

  // A record as new as the one seen still counts.
  {
    std::lock_guard guard(stored->lock);
    stored->records = {a_record(50, a->node->address())};
  }
  auto sent = run(send_text(restarted.node, a->id().to_string(), "again", false));
  EXPECT_TRUE(sent) << sent.error().text();
}

}  // namespace
}  // namespace tavro::test
