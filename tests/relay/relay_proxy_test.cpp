// Behind a TLS-terminating proxy: the client address a trusted proxy passes
// (PROXY v2 header or X-Forwarded-For) is the one budgets are kept for, and
// no one else can claim one.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "relay/proxied_address.hpp"
#include "relay/source_prefix.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

std::vector<uint8_t> proxy_v4(const char* source, uint8_t command = 0x21) {
  std::vector<uint8_t> h(proxy_v2_signature.begin(), proxy_v2_signature.end());
  h.insert(h.end(), {command, 0x11, 0x00, 0x0c});
  auto a = asio::ip::make_address_v4(source).to_bytes();
  h.insert(h.end(), a.begin(), a.end());
  h.insert(h.end(), {127, 0, 0, 1, 0x30, 0x39, 0x01, 0xbb});
  return h;
}

TEST(RelayProxyHeader, ParsesWhatAProxySends) {
  auto v4 = proxy_v4("192.0.2.7");
  auto parsed = parse_proxy_header(v4);
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "incomplete" : parsed.error());
  EXPECT_EQ((*parsed)->length, v4.size());
  EXPECT_EQ((*parsed)->source->to_string(), "192.0.2.7");

  std::vector<uint8_t> v6(proxy_v2_signature.begin(), proxy_v2_signature.end());
  v6.insert(v6.end(), {0x21, 0x21, 0x00, 0x24});
  auto a = asio::ip::make_address_v6("2001:db8::5").to_bytes();
  v6.insert(v6.end(), a.begin(), a.end());
  v6.insert(v6.end(), 20, 0);
  parsed = parse_proxy_header(v6);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->source->to_string(), "2001:db8::5");

  auto local = proxy_v4("192.0.2.7", 0x20);
  parsed = parse_proxy_header(local);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_FALSE((*parsed)->source);

  for (size_t cut : {1, 12, 15, 20}) {
    auto part = parse_proxy_header(std::span(v4).first(cut));
    ASSERT_TRUE(part) << cut;
    EXPECT_FALSE(*part) << cut;
  }
}

TEST(RelayProxyHeader, RefusesWhatIsNoHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto version1 = proxy_v4("192.0.2.7", 0x11);
  auto command3 = proxy_v4("192.0.2.7", 0x23);
  auto long_one = proxy_v4("192.0.2.7");
  long_one[14] = 0x02;  // 512 + 16 bytes
  auto short_v4 = proxy_v4("192.0.2.7");
  short_v4[15] = 0x04;
  short_v4.resize(20);
  std::vector<uint8_t> http{'G', 'E', 'T', ' '};
  const Case cases[] = {{"version 1", version1},
                        {"command 3", command3},
                        {"too long", long_one},
                        {"short IPv4 block", short_v4},
                        {"HTTP", http}};
  for (const auto& c : cases) EXPECT_FALSE(parse_proxy_header(c.bytes)) << c.name;
  EXPECT_FALSE(may_be_proxy_header(http));
}

TEST(RelayProxyHeader, TakesTheLastForwardedForEntry) {
  auto fields_of = [](std::string_view head) { return net::http::parse_request(head)->fields; };
  static const std::string one = "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.1, 198.51.100.2\r\n\r\n";
  static const std::string two =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 203.0.113.1\r\nx-forwarded-for: 2001:db8::9 \r\n\r\n";
  static const std::string bad = "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: unknown\r\n\r\n";
  static const std::string none = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  EXPECT_EQ(forwarded_for(fields_of(one))->to_string(), "198.51.100.2");
  EXPECT_EQ(forwarded_for(fields_of(two))->to_string(), "2001:db8::9");
  EXPECT_FALSE(forwarded_for(fields_of(bad)));
  EXPECT_FALSE(forwarded_for(fields_of(none)));
}

// A plain relay trusting 127.0.0.1 only; raw TCP clients.
class ProxiedRelayTest : public RelayTest {
 protected:
  void SetUp() override {
    auto config = base_config();
    config.plain = true;
    config.name = "localhost";
    config.trusted_proxies = {*parse_network("127.0.0.1")};
    config.limits.accept_rate = 1;
    config.limits.accept_burst = 2;
    start(config);
  }

  // What the relay answers to `bytes` sent from `from`, up to its close.
  std::string exchange(std::span<const uint8_t> bytes, const char* from = "127.0.0.1") {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), relay->port()});
    asio::write(s, asio::buffer(bytes.data(), bytes.size()));
    std::string got;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
  }
  std::string exchange(std::string_view text, const char* from = "127.0.0.1") {
    return exchange(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), from);
  }
};

constexpr std::string_view health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(ProxiedRelayTest, BudgetsFollowTheAddressTheProxyNames) {
  // Two new connections at once per source: each client the proxy names
  // gets its own two, where the proxy's own address would have had two in
  // all.
  for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    for (int i = 0; i < 2; ++i) {
      auto head = proxy_v4(client);
      head.insert(head.end(), health.begin(), health.end());
      EXPECT_TRUE(exchange(head).starts_with("HTTP/1.1 200 ")) << client;
    }
  }
  auto third = proxy_v4("192.0.2.1");
  third.insert(third.end(), health.begin(), health.end());
  EXPECT_TRUE(exchange(third).starts_with("HTTP/1.1 429 ")) << "a third at once from 192.0.2.1";

  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(exchange("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 198.51.100.4\r\n\r\n")
                    .starts_with("HTTP/1.1 200 "));
  }
  EXPECT_TRUE(exchange("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 198.51.100.4\r\n\r\n")
                  .starts_with("HTTP/1.1 429 "));
  EXPECT_EQ(metrics().closed_by(CloseReason::accept_rate), 2u);
}

TEST_F(ProxiedRelayTest, OnlyTrustedProxiesMayNameAClient) {
  // From an untrusted address a PROXY header is only bytes that are not
  // HTTP, and a forwarded address is ignored: the budget is the sender's.
  auto head = proxy_v4("192.0.2.9");
  head.insert(head.end(), health.begin(), health.end());
  EXPECT_TRUE(exchange(head, "127.4.0.1").starts_with("HTTP/1.1 400 "));
  auto forwarded = [](const char* client) {
    return fmt::format("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: {}\r\n\r\n", client);
  };
  EXPECT_TRUE(exchange(forwarded("198.51.100.5"), "127.4.0.1").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(exchange(forwarded("198.51.100.6"), "127.4.0.1"), "") << "a third at once from 127.4.0.1";
  EXPECT_EQ(metrics().closed_by(CloseReason::accept_rate), 1u);
  // A malformed header from the trusted proxy is refused, not guessed at.
  auto broken = proxy_v4("192.0.2.9", 0x11);
  EXPECT_TRUE(exchange(broken).starts_with("HTTP/1.1 400 "));
}

}  // namespace
}  // namespace tavro::relay::testing
