#pragma once

// A relay on 127.0.0.1 with the test certificate, run on its own thread for
// the length of one test, and ways to reach it.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "relay/server.hpp"
#include "tests/relay/relay_test_client.hpp"
#include "tests/support/relay_test_cert.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::relay::testing {

using tavro::test::wait_for;

class RelayTest : public ::testing::Test {
 protected:
  tavro::test::TempDir dir;
  tavro::test::TestCertificate cert = tavro::test::make_test_certificate(dir.path);
  asio::io_context io{1};
  // Keeps `io` running after a drain, so a test can drain and still tear down.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::optional<Relay> relay;
  std::thread runner;

  RelayConfig base_config() const {
    RelayConfig c;
    c.listen = {"127.0.0.1", 0};
    c.cert = cert.cert;
    c.key = cert.key;
    c.metrics = HostPort{"127.0.0.1", 0};
    c.limits.close_timeout = 1s;
    return c;
  }

  void start(RelayConfig config) {
    ASSERT_GE(sodium_init(), 0);
    auto started = Relay::start(io, std::move(config));
    ASSERT_TRUE(started) << started.error();
    relay.emplace(std::move(*started));
    runner = std::thread([this] { io.run(); });
  }
  void start() { start(base_config()); }

  // Drains the relay; returns once it finished.
  void drain() {
    if (!relay) return;
    std::promise<void> done;
    asio::co_spawn(io, relay->drain(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
  }

  void TearDown() override {
    drain();
    busy.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }

  std::unique_ptr<TestClient> connect() { return std::make_unique<TestClient>(relay->port(), cert.ca); }

  // A client that proved `seed`'s key; fails the test otherwise.
  std::unique_ptr<TestClient> client_for(uint8_t seed) {
    auto c = connect();
    auto welcome = c->authenticate(seed_of(seed));
    EXPECT_TRUE(welcome && welcome->type == uint8_t(wire::FrameType::welcome));
    return c;
  }

  const Metrics& metrics() const { return relay->metrics(); }

  // Sends 32 MiB in 32 KiB datagrams from `sender` to the client of `to`,
  // far beyond every buffer on the way, then a ping whose answer shows the
  // relay has taken all of it in. The most the relay queued meanwhile, or
  // none when a send or the ping failed.
  std::optional<uint64_t> flood(TestClient& sender, uint8_t to) {
    const auto packet = std::vector<uint8_t>(32 * 1024, 0x51);
    uint64_t most_queued = 0;
    for (int i = 0; i < 1000; ++i) {
      if (!sender.send_to(key_of_seed(seed_of(to)), packet)) return std::nullopt;
      most_queued = std::max(most_queued, metrics().queued_bytes.load());
    }
    if (!sender.write(wire::encode_ping({})) || !read_frame_of_type(sender, wire::FrameType::pong)) return std::nullopt;
    return std::max(most_queued, metrics().queued_bytes.load());
  }
};

inline std::vector<uint8_t> datagram(size_t size, uint8_t fill) { return std::vector<uint8_t>(size, fill); }

inline std::string refusal_of(const std::optional<wire::Frame>& frame) {
  if (!frame || frame->type != uint8_t(wire::FrameType::refused)) return "(no refusal)";
  return *wire::parse_refused(frame->payload);
}

}  // namespace tavro::relay::testing
