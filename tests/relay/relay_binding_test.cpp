// Binding answers on the relay's UDP port: a real relay, a real UDP socket.

#include <poll.h>

#include <asio/ip/udp.hpp>

#include "endpoint/nat/binding_message.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// A plain UDP socket on 127.0.0.1 that gives up a read after a second, so
// "no answer" is seen without hanging the test.
struct Asker {
  asio::io_context io;
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::udp::endpoint relay;

  explicit Asker(uint16_t port) : relay(asio::ip::make_address("127.0.0.1"), port) {}
  void send(const std::vector<uint8_t>& bytes) { socket.send_to(asio::buffer(bytes), relay); }
  std::optional<std::vector<uint8_t>> receive() {
    std::vector<uint8_t> buffer(1500);
    asio::ip::udp::endpoint from;
    // asio's blocking receive ignores SO_RCVTIMEO, so wait with poll.
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) return std::nullopt;
    asio::error_code ec;
    size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec || from != relay) return std::nullopt;
    buffer.resize(n);
    return buffer;
  }
};

net::BindingTransaction transaction(uint8_t fill) {
  net::BindingTransaction t;
  t.fill(fill);
  return t;
}

TEST_F(RelayTest, AnswersABindingRequestWithTheAddressItCameFrom) {
  start();
  Asker asker(relay->port());
  asker.send(net::encode_binding_request(transaction(7)));
  auto answer = asker.receive();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_LE(answer->size(), net::binding_request_size);
  EXPECT_EQ(net::decode_binding_answer(*answer, transaction(7)), asker.socket.local_endpoint());
  EXPECT_EQ(metrics().binding_answered_total.load(), 1u);
}

TEST_F(RelayTest, LeavesUnansweredWhatWouldAmplifyOrIsNoRequest) {
  start();
  Asker asker(relay->port());
  // A bare header is a valid request, but its answer would be larger.
  auto bare = net::encode_binding_request(transaction(1));
  bare.resize(20);
  bare[2] = bare[3] = 0;
  auto quic_like = net::encode_binding_request(transaction(2));
  quic_like[0] = 0xc0;
  for (const auto& bytes : {bare, quic_like, std::vector<uint8_t>(1200, 0)}) asker.send(bytes);
  ASSERT_TRUE(wait_for([&] { return metrics().binding_refused_total.load() == 3; }));
  // The relay still answers a proper request afterwards, and only that one.
  asker.send(net::encode_binding_request(transaction(3)));
  auto answer = asker.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(net::decode_binding_answer(*answer, transaction(3)));
  EXPECT_FALSE(asker.receive()) << "an answer to a refused datagram";
  EXPECT_EQ(metrics().binding_answered_total.load(), 1u);
}

TEST_F(RelayTest, AnswersEachAddressOnlyWithinItsBudget) {
  auto config = base_config();
  config.limits.binding_rate = 1;
  config.limits.binding_burst = 3;
  start(config);
  Asker asker(relay->port());
  for (uint8_t i = 0; i < 20; ++i) asker.send(net::encode_binding_request(transaction(i)));
  ASSERT_TRUE(wait_for([&] {
    return metrics().binding_answered_total.load() + metrics().binding_throttled_total.load() == 20;
  }));
  // The burst, and at most what the rate refilled while the requests came.
  EXPECT_GE(metrics().binding_answered_total.load(), 3u);
  EXPECT_LE(metrics().binding_answered_total.load(), 6u);
  size_t answers = 0;
  while (asker.receive()) ++answers;
  EXPECT_EQ(answers, metrics().binding_answered_total.load());
}

}  // namespace
}  // namespace tavro::relay::testing
