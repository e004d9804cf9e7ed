// What one client can make the relay hold or spend is bounded, and hitting a
// bound costs only that client.

#include <atomic>

#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// Reads Recv frames on its own thread, counting their datagram bytes.
struct Counter {
  // The counting thread keeps this reference and reads from the client until it is joined, so the
  // client must outlive the Counter and must not be read elsewhere meanwhile.
  TestClient& client;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> packets{0};
  std::atomic<bool> stop{false};
  // Declared last because members are initialised in declaration order: the counters and the stop
  // flag have to exist before the thread starts using them.
  std::thread thread{[this] {
    while (!stop) {
      // The short limit bounds how long a silent connection can keep the loop from noticing
      // `stop`.
      auto f = client.read_frame(100ms);
      if (!f) {
        if (client.closed()) return;
        continue;
      }
      if (f->type != uint8_t(wire::FrameType::recv)) continue;
      bytes += wire::parse_recv(f->payload)->datagram.size();
      ++packets;
    }
  }};
  // Setting the flag before joining is what ends the loop on an open connection; destroying a
  // thread that is still joinable would terminate the program.
  ~Counter() {
    stop = true;
    thread.join();
  }
};

TEST_F(RelayTest, FloodingClientIsThrottledWhileAnotherPairKeepsItsRate) {
  auto config = base_config();
  config.limits.rate = 1024 * 1024;
  config.limits.burst = 256 * 1024;
  start(config);
  auto flooder = client_for(1);
  auto flood_target = client_for(2);
  auto steady = client_for(3);
  auto steady_target = client_for(4);
  // Both receivers are drained all the time, so a full queue cannot come from a slow reader and
  // the check for zero queue_full drops at the end is meaningful.
  Counter flooded{*flood_target};
  Counter kept{*steady_target};

  // The flooder writes as fast as TCP lets it for two seconds; the other
  // pair sends 100 packets of 1 KiB, well under its rate, meanwhile.
  auto started = std::chrono::steady_clock::now();
  std::thread flood([&] {
    auto packet = datagram(16 * 1024, 0xF1);
    // The deadline is looked at only between sends, and a send blocks while the relay is not
    // reading, so the flood may run somewhat past two seconds. The allowance below therefore uses
    // measured time.
    while (std::chrono::steady_clock::now() - started < 2s) {
      if (!flooder->send_to(key_of_seed(seed_of(2)), packet)) return;
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(steady->send_to(key_of_seed(seed_of(4)), datagram(1024, uint8_t(i))));
    std::this_thread::sleep_for(10ms);
  }
  flood.join();
  EXPECT_TRUE(wait_for([&] { return kept.packets == 100; })) << kept.packets;
  // What the flooder got through is bounded by its rate over the time it had,
  // plus its burst and what sat in buffers on the way (the relay paces its
  // reads; it does not drop).
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // With 2.5 s elapsed this gives (1 MiB * 3.0 + 0.25 MiB) * 1.2 = 3.9 MiB: half a second of extra
  // rate and a fifth on top as slack.
  double allowed = (1024.0 * 1024.0 * (elapsed + 0.5) + 256.0 * 1024.0) * 1.2;
  EXPECT_LT(double(flooded.bytes.load()), allowed) << elapsed << " s";
  // The lower bound shows that the flooder was slowed down rather than cut off: its burst plus two
  // seconds of rate would be about 2.25 MiB.
  EXPECT_GT(flooded.bytes.load(), 512u * 1024u);
  EXPECT_GT(metrics().throttled_total.load(), 0u);
  EXPECT_EQ(metrics().dropped_by(DropReason::queue_full), 0u);
}

TEST_F(RelayTest, SlowReceiversQueueStaysBounded) {
  auto config = base_config();
  config.limits.queue_bytes = 128 * 1024;
  config.limits.rate = 1024ull * 1024 * 1024;
  config.limits.burst = 64ull * 1024 * 1024;
  start(config);
  auto sender = client_for(1);
  auto sleeper = client_for(2);  // never reads
  auto most_queued = flood(*sender, 2);
  ASSERT_TRUE(most_queued);
  EXPECT_LE(*most_queued, config.limits.queue_bytes + 64 * 1024);
  EXPECT_GT(metrics().dropped_by(DropReason::queue_full), 0u);
  // The sender is not punished for its receiver's slowness.
  EXPECT_FALSE(sender->closed());
}

TEST_F(RelayTest, TinyFramesCostAFullPacketEach) {
  auto config = base_config();
  config.limits.rate = 100 * 1200;  // a hundred packets a second
  config.limits.burst = 10 * 1200;
  start(config);
  auto flooder = client_for(1);
  auto target = client_for(2);
  Counter got{*target};
  // 3,000 one-byte Sends in one write: 114 KB on the wire, about as much as
  // the rate allows in a second, but a frame's worth of work each.
  auto send = *wire::encode_send(key_of_seed(seed_of(2)), datagram(1, 1));
  std::vector<uint8_t> burst;
  for (int i = 0; i < 3000; ++i) burst.insert(burst.end(), send.begin(), send.end());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(flooder->write(burst));
  std::this_thread::sleep_for(1s);  // a measured span, not a wait for an event
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LT(double(got.packets.load()), (100 * elapsed + 10) * 1.2) << elapsed << " s";
  EXPECT_TRUE(wait_for([&] { return got.packets.load() > 10; }));
  EXPECT_GT(metrics().throttled_total.load(), 0u);
}

TEST_F(RelayTest, PingsPastTheirRateGoUnanswered) {
  auto config = base_config();
  config.limits.ping_rate = 1;
  config.limits.ping_burst = 4;
  start(config);
  auto pinger = client_for(1);
  std::vector<uint8_t> pings;
  for (uint8_t i = 0; i < 40; ++i) {
    auto ping = wire::encode_ping({i});
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  ASSERT_TRUE(pinger->write(pings));
  int pongs = 0;
  while (read_frame_of_type(*pinger, wire::FrameType::pong, 500ms)) ++pongs;
  EXPECT_GE(pongs, 4);
  EXPECT_LE(pongs, 8);
  EXPECT_FALSE(pinger->closed());
}

TEST_F(RelayTest, AllQueuesTogetherKeepToTheirBudgetAtTheBiggestQueuesCost) {
  auto config = base_config();
  config.limits.queue_bytes = 8 * 1024 * 1024;
  config.limits.total_queue_bytes = 512 * 1024;
  config.limits.rate = 1024ull * 1024 * 1024;
  config.limits.burst = 64ull * 1024 * 1024;
  start(config);
  auto sender = client_for(1);
  auto hog = client_for(2);    // never reads: its queue grows
  auto small = client_for(3);  // reads later
  auto flooded = flood(*sender, 2);
  ASSERT_TRUE(flooded);
  uint64_t most_queued = *flooded;
  EXPECT_GT(metrics().dropped_by(DropReason::memory), 0u);
  // With all queues full, packets for a small queue still get in: the hog's
  // newest make room for them.
  for (uint8_t i = 0; i < 8; ++i) ASSERT_TRUE(sender->send_to(key_of_seed(seed_of(3)), datagram(16 * 1024, i)));
  ASSERT_TRUE(sender->write(wire::encode_ping({1})));
  ASSERT_TRUE(read_frame_of_type(*sender, wire::FrameType::pong));
  most_queued = std::max(most_queued, metrics().queued_bytes.load());
  EXPECT_LE(most_queued, config.limits.total_queue_bytes);
  for (uint8_t i = 0; i < 8; ++i) {
    auto got = read_frame_of_type(*small, wire::FrameType::recv);
    ASSERT_TRUE(got) << "packet " << int(i) << " for the small queue was dropped";
    EXPECT_EQ(wire::parse_recv(got->payload)->datagram[0], i);
  }
}

TEST_F(RelayTest, OversizeFrameClosesOnlyThatClient) {
  start();
  auto a = client_for(1);
  auto b = client_for(2);
  auto bad = client_for(3);
  std::vector<uint8_t> header{0x10, 0, 1, 0, 0};  // 65,536 + ... past the limit
  // The four bytes after the type are the length, highest byte first: 0x00010049 is 65,536 + 73 =
  // 65,609. No payload follows, so the refusal has to come from the length alone.
  header[1] = 0;
  header[2] = 0x01;
  header[3] = 0x00;
  header[4] = 0x49;  // 65,609 bytes
  ASSERT_TRUE(bad->write(header));
  EXPECT_EQ(refusal_of(bad->read_frame()), "frame too large");
  // This tests whether the optional holds a value, not whether text arrived: an empty rest still
  // passes, while a connection left open past the limit fails.
  EXPECT_TRUE(bad->read_to_end());
  EXPECT_EQ(metrics().closed_by(CloseReason::frame_too_large), 1u);

  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(10, 3)));
  EXPECT_TRUE(read_frame_of_type(*b, wire::FrameType::recv));
}

// `name` becomes the suffix of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
struct BadFrame {
  const char* name;
  std::vector<uint8_t> bytes;
};

class RelayBadFrameTest : public RelayTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(RelayBadFrameTest, ClosesOnlyTheSender) {
  start();
  auto bad = client_for(1);
  auto good = client_for(2);
  ASSERT_TRUE(bad->write(GetParam().bytes));
  // Any refusal text will do here; the protocol_error counter below pins down the cause.
  EXPECT_NE(refusal_of(read_frame_of_type(*bad, wire::FrameType::refused)), "(no refusal)");
  EXPECT_TRUE(bad->read_to_end());
  EXPECT_EQ(metrics().closed_by(CloseReason::protocol_error), 1u);
  // Seed 2 is this client's own key, so it sends to itself and one connection shows that both
  // directions still work.
  ASSERT_TRUE(good->send_to(key_of_seed(seed_of(2)), datagram(10, 3)));
  EXPECT_TRUE(read_frame_of_type(*good, wire::FrameType::recv));
}

// The cast lets a type number such as 0x7E go through the shared encoder, so the frame's length is
// right and only its type or payload is at fault.
std::vector<uint8_t> frame_bytes(uint8_t type, std::vector<uint8_t> payload) {
  return wire::encode_frame(static_cast<wire::FrameType>(type), payload);
}

// The payload sizes carry the fault: 32 bytes after a send type leave nothing for a datagram, and
// 5 bytes do not even fill the key.
INSTANTIATE_TEST_SUITE_P(Table, RelayBadFrameTest,
                         ::testing::Values(BadFrame{"unknown_type", frame_bytes(0x7E, {1, 2})},
                                           BadFrame{"send_without_datagram", frame_bytes(0x10, std::vector<uint8_t>(32, 2))},
                                           BadFrame{"send_short_key", frame_bytes(0x10, std::vector<uint8_t>(5, 2))},
                                           BadFrame{"ping_of_three_bytes", frame_bytes(0x20, {1, 2, 3})},
                                           BadFrame{"second_auth", frame_bytes(0x02, std::vector<uint8_t>(96, 0))},
                                           BadFrame{"client_sends_recv", frame_bytes(0x11, std::vector<uint8_t>(40, 0))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, ConnectionsPerAddressAreCapped) {
  auto config = base_config();
  config.limits.max_per_address = 2;
  start(config);
  auto one = client_for(1);
  auto two = client_for(2);
  // The cap takes effect during connection setup, so the client sees a failed handshake and no
  // HTTP answer.
  EXPECT_THROW(connect(), std::exception) << "a third connection from 127.0.0.1 got through TLS";
  EXPECT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::per_address) == 1; }));
  one.reset();
  // The relay notices the closed connection in its own time; connecting before the count falls to
  // 1 could still run into the cap.
  EXPECT_TRUE(wait_for([&] { return metrics().connections.load() == 1; }));
  EXPECT_NO_THROW(client_for(3));
}

TEST_F(RelayTest, FullRelayAnswers503) {
  auto config = base_config();
  config.limits.max_clients = 2;
  start(config);
  auto one = client_for(1);
  auto two = client_for(2);
  // Unlike the cap per address, a full relay still completes TLS, so the refusal can be read as an
  // HTTP answer.
  auto third = connect();
  ASSERT_TRUE(third->write(wire::upgrade_request("localhost")));
  EXPECT_TRUE(third->read_head().starts_with("HTTP/1.1 503 "));
  EXPECT_EQ(metrics().closed_by(CloseReason::full), 1u);
}

}  // namespace
}  // namespace tavro::relay::testing
