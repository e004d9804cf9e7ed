// A small private DHT of real libtorrent nodes on loopback that stores a
// device's record and finds it again, as devices publish and look up.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/address_lookup.hpp"
#include "core/dht_lookup.hpp"
#include "core/dht_session.hpp"
#include "core/record_signer.hpp"
#include "tests/core/record_keys.hpp"
#include "tests/poll_until.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using tavro::testing_support::poll_until;

template <class Task>
auto run(Task task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, task(io.get_executor()), asio::use_future);
  io.run();
  return result.get();
}

// Six nodes on loopback addresses of their own, all joined through the
// first; searches find the rest through it.
struct LabDht : ::testing::Test {
  std::vector<std::shared_ptr<DhtSession>> nodes;

  void SetUp() override {
    DhtOptions first;
    first.listen = "127.0.0.10:0";
    first.private_network = true;
    nodes.push_back(DhtSession::start(first).value());
    ASSERT_TRUE(poll_until([&] { return nodes[0]->port().has_value(); }, 10s));
    for (int i = 1; i < 6; ++i) {
      DhtOptions options = first;
      options.listen = "127.0.0." + std::to_string(10 + i) + ":0";
      options.bootstrap = {"127.0.0.10:" + std::to_string(*nodes[0]->port())};
      nodes.push_back(DhtSession::start(options).value());
    }
    ASSERT_TRUE(poll_until(
        [&] { return std::all_of(nodes.begin(), nodes.end(), [](const auto& n) { return n->known_nodes() >= 1; }); },
        60s));
  }

  std::vector<std::uint8_t> record_of(const Key& key, std::uint64_t seq, const std::string& relay_url) {
    AddressRecord record{NodeAddress{key.id, {relay(relay_url)}}, seq, seconds_since_1970()};
    return sign_record(record, key.seed).value();
  }
};

TEST_F(LabDht, ARecordPublishedThroughOneNodeIsFoundThroughAnother) {
  const auto key = key_from(3);
  auto signer = RecordSigner::make(key.seed).value();
  auto first = record_of(key, 1000, "https://home.example/");
  auto published = run([&](asio::any_io_executor ex) {
    return dht_publish_target(nodes[1], ex, 10s).publish(key.id, first, 1000, signer);
  });
  ASSERT_TRUE(published) << published.error().text();

  auto found = run([&](asio::any_io_executor ex) {
    return resolve_address(ex, {dht_lookup_source(nodes[5], ex, 20s)}, key.id);
  });
  ASSERT_TRUE(found.record) << (found.problems.empty() ? "" : found.problems[0]);
  EXPECT_EQ(*found.record, decode_record(first).value());

  // A newer record replaces it.
  auto second = record_of(key, 2000, "https://away.example/");
  auto again = run([&](asio::any_io_executor ex) {
    return dht_publish_target(nodes[2], ex, 10s).publish(key.id, second, 2000, signer);
  });
  ASSERT_TRUE(again) << again.error().text();
  auto newer = run([&](asio::any_io_executor ex) { return nodes[4]->get(ex, key.id, 20s); });
  ASSERT_TRUE(newer) << newer.error().text();
  ASSERT_TRUE(*newer);
  EXPECT_EQ(**newer, second);
}

TEST_F(LabDht, ADeviceThatPublishedNothingIsNotFound) {
  auto none = run([&](asio::any_io_executor ex) { return nodes[3]->get(ex, key_from(4).id, 20s); });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// A node may hand out what it likes: an item that another key signed (here
// a record of key 5 put under key 6's item) is refused by the record check.
TEST_F(LabDht, ARecordSignedByAnotherKeyIsRefused) {
  const auto owner = key_from(6);
  const auto other = key_from(5);
  auto signer = RecordSigner::make(owner.seed).value();
  auto foreign = record_of(other, 3000, "https://elsewhere.example/");
  auto published = run([&](asio::any_io_executor ex) {
    return dht_publish_target(nodes[0], ex, 10s).publish(owner.id, foreign, 3000, signer);
  });
  ASSERT_TRUE(published) << published.error().text();
  auto found = run([&](asio::any_io_executor ex) {
    return resolve_address(ex, {dht_lookup_source(nodes[3], ex, 20s)}, owner.id);
  });
  EXPECT_FALSE(found.record);
  ASSERT_EQ(found.problems.size(), 1u);
  EXPECT_TRUE(found.problems[0].starts_with("dht: ")) << found.problems[0];
}

}  // namespace
}  // namespace tavro::test
