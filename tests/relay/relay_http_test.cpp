// The HTTP side of the relay: the upgrade, refusals by status, /health for
// load balancers, and the metrics listener.

#include "tests/relay/relay_fixture.hpp"

#include <fmt/format.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace tavro::relay::testing {
namespace {

// `answer_starts` is compared as a prefix, so a row may fix the whole status line or stop after
// the code.
struct HttpCase {
  const char* name;
  std::string request;
  std::string answer_starts;
};

class RelayHttpTest : public RelayTest, public ::testing::WithParamInterface<HttpCase> {};

// Sends the request as raw bytes, which lets rows hold text that no HTTP library would produce.
TEST_P(RelayHttpTest, AnswersAndCloses) {
  start();
  auto client = connect();
  ASSERT_TRUE(client->write(GetParam().request));
  // A value here means that the relay closed the connection after its answer; the header checked
  // below must announce that close.
  auto all = client->read_to_end();
  ASSERT_TRUE(all) << "still open";
  EXPECT_TRUE(all->starts_with(GetParam().answer_starts)) << *all;
  EXPECT_NE(all->find("Connection: close\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayHttpTest,
    ::testing::Values(
        HttpCase{"health", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        HttpCase{"other_path", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        HttpCase{"no_upgrade", "GET /relay HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 426 Upgrade Required\r\n"},
        HttpCase{"websocket",
                 "GET /relay HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                 "HTTP/1.1 426 "},
        HttpCase{"garbage", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        HttpCase{"folded_field",
                 "GET /relay HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade:\r\n tavro-relay/1\r\n\r\n",
                 "HTTP/1.1 400 Bad Request\r\n"},
        HttpCase{"endless_head", "GET /relay HTTP/1.1\r\nX: " + std::string(10'000, 'a'), "HTTP/1.1 400 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayTest, HealthBodyIsOk) {
  start();
  auto client = connect();
  ASSERT_TRUE(client->write("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto all = client->read_to_end();
  ASSERT_TRUE(all);
  // Including the blank line in the match fixes the whole body as "ok" and a newline, with nothing
  // before it.
  EXPECT_TRUE(all->ends_with("\r\n\r\nok\n"));
}

// Speaks plain TCP without TLS, unlike TestClient, and has its own io_context because the calls
// block.
std::string scrape(uint16_t port, std::string_view path) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
  std::string all;
  asio::error_code ec;
  // Reads until the listener closes. That close arrives as an end-of-file error, which `ec` takes
  // so that asio does not throw, and what was read is kept.
  asio::read(s, asio::dynamic_buffer(all), ec);
  return all;
}

// Makes one forwarded and one dropped packet, so the expected values are known exactly.
TEST_F(RelayTest, MetricsInPrometheusText) {
  start();
  auto a = client_for(1);
  auto b = client_for(2);
  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(123, 1)));
  ASSERT_TRUE(read_frame_of_type(*b, wire::FrameType::recv));
  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(7)), datagram(5, 1)));
  // Waiting for both the delivery and this report makes sure the relay has handled the two packets
  // before the scrape.
  ASSERT_TRUE(read_frame_of_type(*a, wire::FrameType::peer_absent));
  auto text = scrape(*relay->metrics_port(), "/metrics");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n")) << text;
  // The newline on each side makes a match cover a full line, so "clients 2" cannot be found
  // inside "clients 20". The queue_full line must be present although its count is 0.
  for (const char* line : {"\ntavro_relay_clients 2\n", "\ntavro_relay_packets_forwarded_total 1\n",
                           "\ntavro_relay_bytes_forwarded_total 123\n",
                           "\ntavro_relay_packets_dropped_total{reason=\"no_peer\"} 1\n",
                           "\ntavro_relay_packets_dropped_total{reason=\"queue_full\"} 0\n",
                           "\n# TYPE tavro_relay_connections_closed_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(scrape(*relay->metrics_port(), "/health").ends_with("ok\n"));
  // A path the metrics listener does not know gets 404, not the metrics text.
  EXPECT_TRUE(scrape(*relay->metrics_port(), "/secret").starts_with("HTTP/1.1 404 "));
}

}  // namespace
}  // namespace tavro::relay::testing
