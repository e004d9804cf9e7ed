// Packets go only to the connection holding the destination key, stamped
// with the sender's proven key.

#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// Sends the largest datagram one way and a single byte the other, covering both ends of the size
// range that carries data.
TEST_F(RelayTest, ForwardsBothWaysStampedWithTheSendersKey) {
  start();
  auto a = client_for(1);
  auto b = client_for(2);
  std::vector<uint8_t> big(wire::max_datagram);
  // The factor 7 is odd, so the pattern takes 256 bytes to repeat, and lost or shifted bytes show
  // up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), big));
  ASSERT_TRUE(b->send_to(key_of_seed(seed_of(1)), datagram(1, 0xEE)));

  auto at_b = read_frame_of_type(*b, wire::FrameType::recv);
  ASSERT_TRUE(at_b);
  auto recv = wire::parse_recv(at_b->payload);
  ASSERT_TRUE(recv);
  // The sender wrote the destination's key into its frame; the receiver must find the sender's key
  // in that place.
  EXPECT_EQ(recv->key, key_of_seed(seed_of(1)));
  EXPECT_TRUE(std::equal(recv->datagram.begin(), recv->datagram.end(), big.begin(), big.end()));

  auto at_a = read_frame_of_type(*a, wire::FrameType::recv);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(wire::parse_recv(at_a->payload)->key, key_of_seed(seed_of(2)));
  EXPECT_EQ(metrics().packets_forwarded.load(), 2u);
  // Counts datagram bytes without the keys or frame headers: the large one plus the single byte.
  EXPECT_EQ(metrics().bytes_forwarded.load(), big.size() + 1);
}

TEST_F(RelayTest, OnlyTheKeyHolderReceives) {
  start();
  auto a = client_for(1);
  auto b = client_for(2);
  auto eavesdropper = client_for(3);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(200, uint8_t(i))));
  for (int i = 0; i < 20; ++i) {
    auto got = read_frame_of_type(*b, wire::FrameType::recv);
    ASSERT_TRUE(got) << i;
    // Each datagram is filled with its own number, so this checks the order as well as the
    // arrival.
    EXPECT_EQ(wire::parse_recv(got->payload)->datagram[0], i);
  }
  // By now b has received all 20, so a misdirected copy would have been sent too; 300 ms of
  // silence is the proof.
  EXPECT_FALSE(eavesdropper->read_frame(300ms)) << "a packet for another key reached a third client";
}

TEST_F(RelayTest, AbsentKeyIsReportedAtMostOncePerSecond) {
  start();
  auto a = client_for(1);
  auto nobody = key_of_seed(seed_of(9));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(a->send_to(nobody, datagram(50, 1)));
  // The ping follows the 50 packets on the same connection, so its pong marks the point where all
  // of their reports have been read.
  ASSERT_TRUE(a->write(wire::encode_ping({})));
  int absent = 0;
  for (;;) {
    auto f = a->read_frame();
    ASSERT_TRUE(f);
    if (f->type == uint8_t(wire::FrameType::pong)) break;
    ASSERT_EQ(f->type, uint8_t(wire::FrameType::peer_absent));
    EXPECT_EQ(*wire::parse_peer_absent(f->payload), nobody);
    ++absent;
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(absent, 1);
  // One report at once and one more for each full second: 0.4 s allows 1, 2.3 s allows 3. Using
  // the measured time keeps a slow machine from failing the test.
  EXPECT_LE(absent, 1 + int(seconds));
  // The limit applies to the reports, not to the count; each of the 50 packets is still counted as
  // dropped.
  EXPECT_EQ(metrics().dropped_by(DropReason::no_peer), 50u);
}

// The fixture's drain() returns once the relay has finished, so the clients read what was sent
// before the close. TearDown drains again, so a second drain must also complete.
TEST_F(RelayTest, DrainTellsEveryClient) {
  start();
  auto a = client_for(1);
  auto b = client_for(2);
  drain();
  EXPECT_EQ(refusal_of(a->read_frame()), "relay shutting down");
  EXPECT_EQ(refusal_of(b->read_frame()), "relay shutting down");
  EXPECT_TRUE(a->read_to_end());
  EXPECT_EQ(metrics().connections.load(), 0u);
  EXPECT_THROW(connect(), std::exception) << "still accepting after the drain";
}

}  // namespace
}  // namespace tavro::relay::testing
