// A small private DHT of real libtorrent nodes on loopback that stores a
// device's record and finds it again, as devices publish and look up.

#include <gtest/gtest.h>

#include "core/dht/lookup.hpp"
#include "core/dht/session.hpp"
#include "core/lookup/address_lookup.hpp"
#include "core/lookup/record_signer.hpp"
#include "tests/core/lookup/record_keys.hpp"
#include "tests/support/run_here.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

// Six nodes on loopback addresses of their own, all joined through the
// first; searches find the rest through it.
struct LabDht : ::testing::Test {
  std::vector<std::shared_ptr<DhtSession>> nodes;

  void SetUp() override {
    DhtOptions first;
    first.listen = "127.0.0.10:0";
    first.private_network = true;
    nodes.push_back(DhtSession::start(first).value());
    ASSERT_TRUE(wait_for([&] { return nodes[0]->port().has_value(); }, 10s));
    for (int i = 1; i < 6; ++i) {
      DhtOptions options = first;
      options.listen = "127.0.0." + std::to_string(10 + i) + ":0";
      options.bootstrap = {"127.0.0.10:" + std::to_string(*nodes[0]->port())};
      nodes.push_back(DhtSession::start(options).value());
    }
    ASSERT_TRUE(wait_for(
        [&] { return std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n->known_nodes() >= 1; }); },
        60s));
  }

  std::vector<std::uint8_t> record_of(const Key& key, std::uint64_t seq, const std::string& relay_url) {
    AddressRecord record{NodeAddress{key.id, {relay(relay_url)}}, seq, seconds_since_1970()};
    return sign_record(record, key.seed).value();
  }

  // As a device publishes through node `via`, with `owner`'s key.
  Result<PublishAnswer> publish(size_t via, const Key& owner, const std::vector<std::uint8_t>& record,
                                std::uint64_t seq) {
    auto signer = RecordSigner::make(owner.seed).value();
    return run_here([&](asio::any_io_executor ex) {
      return dht_publish_target(nodes[via], ex, 10s).publish(owner.id, record, seq, signer);
    });
  }

  // As connecting looks a device up through node `via`.
  LookupOutcome look_up(size_t via, const PeerId& peer) {
    return run_here(
        [&](asio::any_io_executor ex) { return resolve_address(ex, {dht_lookup_source(nodes[via], ex, 20s)}, peer); });
  }
};

TEST_F(LabDht, ARecordPublishedThroughOneNodeIsFoundThroughAnother) {
  const auto key = key_from(3);
  auto first = record_of(key, 1000, "https://home.example/");
  auto published = publish(1, key, first, 1000);
  ASSERT_TRUE(published) << published.error().text();

  auto found = look_up(5, key.id);
  ASSERT_TRUE(found.record) << (found.problems.empty() ? "" : found.problems[0]);
  EXPECT_EQ(*found.record, decode_record(first).value());

  // A newer record replaces it.
  auto second = record_of(key, 2000, "https://away.example/");
  auto again = publish(2, key, second, 2000);
  ASSERT_TRUE(again) << again.error().text();
  auto newer = run_here([&](asio::any_io_executor ex) { return nodes[4]->get(ex, key.id, 20s); });
  ASSERT_TRUE(newer) << newer.error().text();
  ASSERT_TRUE(*newer);
  EXPECT_EQ(**newer, second);
}

TEST_F(LabDht, ADeviceThatPublishedNothingIsNotFound) {
  auto none = run_here([&](asio::any_io_executor ex) { return nodes[3]->get(ex, key_from(4).id, 20s); });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// The DHT checks only the item's signature: a record that another key
// signed, stored in key 6's item, is refused by the record's own check.
TEST_F(LabDht, ARecordSignedByAnotherKeyIsRefused) {
  const auto owner = key_from(6);
  auto foreign = record_of(key_from(5), 3000, "https://elsewhere.example/");
  auto published = publish(0, owner, foreign, 3000);
  ASSERT_TRUE(published) << published.error().text();
  auto found = look_up(3, owner.id);
  EXPECT_FALSE(found.record);
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_TRUE(found.problems[0].starts_with("dht: ")) << found.problems[0];
}

}  // namespace
}  // namespace tavro::test
