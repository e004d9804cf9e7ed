// How an endpoint learns its public address: a test socket plays the relay's
// binding port, so the answers (right, forged, misdirected) are the test's to
// choose.

#include <fmt/format.h>

#include "endpoint/nat/binding_message.hpp"
#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

struct FakeBindingPort {
  asio::io_context io;
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::udp::socket other{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  std::string url() const { return fmt::format("https://127.0.0.1:{}/", socket.local_endpoint().port()); }

  // The next binding request and where it came from.
  std::optional<std::pair<BindingTransaction, asio::ip::udp::endpoint>> next_request() {
    std::vector<uint8_t> buffer(1500);
    asio::ip::udp::endpoint from;
    // asio's blocking receive has no time limit: wait for a datagram first.
    if (!wait_for([&] { return socket.available() > 0; })) return std::nullopt;
    asio::error_code ec;
    size_t n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return std::nullopt;
    buffer.resize(n);
    auto transaction = decode_binding_request(buffer);
    if (!transaction) return std::nullopt;
    return std::pair{*transaction, from};
  }
};

TEST_F(EndpointTest, LearnsItsPublicAddressOnlyFromAnAnswerToItsOwnRequest) {
  FakeBindingPort relay;
  auto config = loopback_config(1);
  config.relays = {relay.url()};
  std::mutex seen_mutex;
  std::vector<std::string> told;
  config.on_public_address = [&](const std::string& url, const std::string& address) {
    std::lock_guard lock(seen_mutex);
    told.push_back(url + " " + address);
  };
  auto endpoint = bind_or_die(config);

  auto request = relay.next_request();
  ASSERT_TRUE(request) << "no binding request came";
  EXPECT_EQ(request->second.port(), endpoint.port()) << "asked from another socket than QUIC's";
  const asio::ip::udp::endpoint forged(asio::ip::make_address("203.0.113.9"), 9);
  const asio::ip::udp::endpoint outside(asio::ip::make_address("198.51.100.7"), 4242);
  auto wrong_id = request->first;
  wrong_id[0] ^= 1;
  // From a socket the request did not go to, and for a transaction it did
  // not send: both ignored.
  relay.other.send_to(asio::buffer(encode_binding_answer(request->first, forged)), request->second);
  relay.socket.send_to(asio::buffer(encode_binding_answer(wrong_id, forged)), request->second);
  relay.socket.send_to(asio::buffer(encode_binding_answer(request->first, outside)), request->second);

  ASSERT_TRUE(wait_for([&] { return !endpoint.public_addresses().empty(); }));
  EXPECT_EQ(endpoint.public_addresses(), std::vector{outside});
  auto direct = endpoint.address().direct;
  EXPECT_EQ(std::count(direct.begin(), direct.end(), outside), 1);
  EXPECT_EQ(std::count(direct.begin(), direct.end(), forged), 0);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(told, std::vector<std::string>{relay.url() + " 198.51.100.7:4242"});
}

TEST_F(EndpointTest, AsksARelayThatDoesNotAnswerAgainWithGrowingPauses) {
  FakeBindingPort relay;
  auto config = loopback_config(2);
  config.relays = {relay.url()};
  auto endpoint = bind_or_die(config);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(relay.next_request()) << "request " << i;
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  // 1 s, then 2 s: asking at a steady rate would flood a relay that is gone.
  EXPECT_GE(arrivals[2] - arrivals[1], 1500ms);
  EXPECT_TRUE(endpoint.public_addresses().empty());
}

}  // namespace
}  // namespace tavro::net::testing
