// Asking a DNS server for TXT records, against a small fake server on
// loopback that answers as told: good answers, error codes, forged and
// malformed datagrams, truncation, a TCP answer that breaks the rules, and
// DNS cookies with servers that give them and servers that do not.

#include "endpoint/dns/client.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "endpoint/dns/message.hpp"
#include "tests/endpoint/support.hpp"

namespace tavro::net::testing {
namespace {

namespace dns = net::dns;
using Datagrams = std::vector<std::vector<uint8_t>>;
using Texts = std::vector<std::vector<uint8_t>>;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string query_name = "_tavro.abc.zone.test";

// The reply a well-behaved server gives to `query`, built from it.
dns::Message reply_to(const std::vector<uint8_t>& query) {
  auto q = dns::decode(query);
  EXPECT_TRUE(q);
  dns::Message m;
  m.id = q->id;
  m.response = true;
  m.authoritative = true;
  m.questions = q->questions;
  return m;
}

dns::Record txt(std::string name, std::vector<std::string> strings) {
  return {std::move(name), static_cast<uint16_t>(dns::RecordType::txt), false, 60, std::move(strings)};
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class DnsClientTest : public EndpointTest {
 protected:
  // What the fake server sends back for each query: UDP datagrams, and for
  // TCP the raw bytes (length prefix included).
  std::function<Datagrams(const std::vector<uint8_t>&)> on_udp;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> on_tcp;
  asio::ip::udp::socket udp{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::acceptor tcp{io};
  int tcp_queries = 0;

  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    asio::ip::tcp::endpoint where(asio::ip::make_address("127.0.0.1"), udp.local_endpoint().port());
    tcp.open(where.protocol());
    tcp.set_option(asio::socket_base::reuse_address(true));
    tcp.bind(where);
    tcp.listen();
    asio::co_spawn(io, serve_udp(), asio::detached);
    asio::co_spawn(io, serve_tcp(), asio::detached);
  }

  asio::awaitable<void> serve_udp() {
    std::vector<uint8_t> buffer(4096);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await udp.async_receive_from(asio::buffer(buffer), from, as_tuple);
      if (ec) co_return;
      for (const auto& d : on_udp(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)))) {
        co_await udp.async_send_to(asio::buffer(d), from, as_tuple);
      }
    }
  }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp.async_accept(as_tuple);
      if (ec) co_return;
      std::array<uint8_t, 2> prefix;
      co_await asio::async_read(socket, asio::buffer(prefix), as_tuple);
      std::vector<uint8_t> query(size_t(prefix[0]) << 8 | prefix[1]);
      co_await asio::async_read(socket, asio::buffer(query), as_tuple);
      ++tcp_queries;
      auto reply = on_tcp(query);
      co_await asio::async_write(socket, asio::buffer(reply), as_tuple);
    }
  }

  static std::vector<uint8_t> framed(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out{static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
  }

  NetResult<Texts> fetch(std::chrono::milliseconds timeout = 10s, std::shared_ptr<dns::CookieJar> cookies = {}) {
    return run(dns::fetch_txt(io.get_executor(), udp.local_endpoint(), query_name, timeout, std::move(cookies)));
  }
};

TEST_F(DnsClientTest, JoinsTheStringsOfEachTxtRecordAtTheName) {
  on_udp = [](const std::vector<uint8_t>& q) {
    auto m = reply_to(q);
    m.records.push_back(txt(query_name, {"hello ", "world"}));
    m.records.push_back(txt(query_name, {"second"}));
    m.records.push_back(txt("elsewhere.zone.test", {"not ours"}));
    return Datagrams{dns::encode(m)};
  };
  auto texts = fetch();
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, (Texts{bytes_of("hello world"), bytes_of("second")}));
}

TEST_F(DnsClientTest, FollowsACnameToTheTxtRecord) {
  on_udp = [](const std::vector<uint8_t>& q) {
    auto m = reply_to(q);
    m.records.push_back(
        {query_name, static_cast<uint16_t>(dns::RecordType::cname), false, 60, std::string("target.other.test")});
    m.records.push_back(txt("target.other.test", {"aliased"}));
    return Datagrams{dns::encode(m)};
  };
  auto texts = fetch();
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, Texts{bytes_of("aliased")});
}

TEST_F(DnsClientTest, NoSuchNameIsNoRecordAndOtherCodesFail) {
  for (auto [rcode, records] : {std::pair{dns::Rcode::name_error, 0u}, std::pair{dns::Rcode::no_error, 0u}}) {
    on_udp = [rcode](const std::vector<uint8_t>& q) {
      auto m = reply_to(q);
      m.rcode = rcode;
      return Datagrams{dns::encode(m)};
    };
    auto texts = fetch();
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_EQ(texts->size(), records);
  }
  for (auto rcode : {dns::Rcode::refused, dns::Rcode::server_failure, dns::Rcode::format_error}) {
    on_udp = [rcode](const std::vector<uint8_t>& q) {
      auto m = reply_to(q);
      m.rcode = rcode;
      return Datagrams{dns::encode(m)};
    };
    auto texts = fetch();
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().kind, NetErrorKind::refused);
    EXPECT_NE(texts.error().message.find(dns::rcode_name(rcode)), std::string::npos) << texts.error().message;
  }
}

TEST_F(DnsClientTest, ForgedAndMalformedDatagramsAreSkippedForTheRealAnswer) {
  on_udp = [](const std::vector<uint8_t>& q) {
    auto wrong_id = reply_to(q);
    wrong_id.id ^= 1;
    wrong_id.records.push_back(txt(query_name, {"forged"}));
    auto wrong_question = reply_to(q);
    wrong_question.questions.at(0).name = "_tavro.other.zone.test";
    wrong_question.records.push_back(txt("_tavro.other.zone.test", {"forged"}));
    auto not_a_response = reply_to(q);
    not_a_response.response = false;
    not_a_response.records.push_back(txt(query_name, {"forged"}));
    auto real = reply_to(q);
    real.records.push_back(txt(query_name, {"real"}));
    return Datagrams{dns::encode(wrong_id), {0xde, 0xad}, dns::encode(wrong_question), dns::encode(not_a_response),
                     dns::encode(real)};
  };
  auto texts = fetch();
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, Texts{bytes_of("real")});
}

TEST_F(DnsClientTest, OnlyBadDatagramsEndInATimeOutThatSaysSo) {
  int asked = 0;
  on_udp = [&](const std::vector<uint8_t>& q) {
    ++asked;
    auto forged = reply_to(q);
    forged.id ^= 0x8000;
    return Datagrams{dns::encode(forged), std::vector<uint8_t>(3000, 0xff)};
  };
  auto texts = fetch(2500ms);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().kind, NetErrorKind::timed_out);
  EXPECT_NE(texts.error().message.find("ignored"), std::string::npos) << texts.error().message;
  EXPECT_GE(asked, 2);  // asked again after udp_retry_interval
}

TEST_F(DnsClientTest, ATruncatedAnswerIsAskedAgainOverTcp) {
  std::string big(255, 'x');
  on_udp = [](const std::vector<uint8_t>& q) {
    auto m = reply_to(q);
    m.truncated = true;
    return Datagrams{dns::encode(m)};
  };
  on_tcp = [&](const std::vector<uint8_t>& q) {
    auto m = reply_to(q);
    m.records.push_back(txt(query_name, {big, big, big, big, big, big, big, big}));
    return framed(dns::encode(m));
  };
  auto texts = fetch();
  ASSERT_TRUE(texts) << texts.error().message;
  ASSERT_EQ(texts->size(), 1u);
  EXPECT_EQ(texts->front().size(), 8 * 255u);
  EXPECT_EQ(tcp_queries, 1);
}

TEST_F(DnsClientTest, ABadTcpAnswerFails) {
  on_udp = [](const std::vector<uint8_t>& q) {
    auto m = reply_to(q);
    m.truncated = true;
    return Datagrams{dns::encode(m)};
  };
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reply;
  };
  std::vector<Case> cases = {
      {"oversize", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{0xff, 0xff, 0, 0}; }},
      {"garbage", [](const std::vector<uint8_t>&) { return framed({1, 2, 3, 4, 5}); }},
      {"another id",
       [](const std::vector<uint8_t>& q) {
         auto m = reply_to(q);
         m.id ^= 1;
         return framed(dns::encode(m));
       }},
      {"still truncated",
       [](const std::vector<uint8_t>& q) {
         auto m = reply_to(q);
         m.truncated = true;
         return framed(dns::encode(m));
       }},
  };
  for (const auto& c : cases) {
    on_tcp = c.reply;
    auto texts = fetch();
    ASSERT_FALSE(texts) << c.what;
    EXPECT_EQ(texts.error().kind, NetErrorKind::connection_lost) << c.what << ": " << texts.error().message;
  }
}

TEST_F(DnsClientTest, NothingListeningFailsAtOnce) {
  auto port = udp.local_endpoint().port();
  udp.close();
  auto started = std::chrono::steady_clock::now();
  auto texts = run(dns::fetch_txt(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port}, query_name, 10s));
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().kind, NetErrorKind::unreachable) << texts.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

std::vector<uint8_t> cookie_of(const std::vector<uint8_t>& query) {
  auto q = dns::decode(query);
  return q && q->edns ? q->edns->cookie : std::vector<uint8_t>{};
}

// A server that checks cookies answers in full over UDP only a client that
// brings the server cookie it was given (as the relay's does); the first
// answer comes over TCP and carries one.
TEST_F(DnsClientTest, TheServerCookieGivenOnceIsSentAgainAndTheAnswerComesOverUdp) {
  const std::vector<uint8_t> server_cookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<std::vector<uint8_t>> cookies_sent;
  auto reply_with_cookie = [&](const std::vector<uint8_t>& q, bool over_udp) {
    auto sent = cookie_of(q);
    if (over_udp) cookies_sent.push_back(sent);
    auto m = reply_to(q);
    std::vector<uint8_t> cookie(sent.begin(), sent.begin() + std::min<std::ptrdiff_t>(8, std::ssize(sent)));
    cookie.insert(cookie.end(), server_cookie.begin(), server_cookie.end());
    m.edns = dns::Edns{1232, 0, cookie};
    const bool proven =
        !over_udp || (sent.size() == 24 && std::equal(server_cookie.begin(), server_cookie.end(), sent.begin() + 8));
    if (proven) {
      m.records.push_back(txt(query_name, {"record"}));
    } else {
      m.truncated = true;
      m.edns->cookie.clear();
    }
    return m;
  };
  on_udp = [&](const std::vector<uint8_t>& q) { return Datagrams{dns::encode(reply_with_cookie(q, true))}; };
  on_tcp = [&](const std::vector<uint8_t>& q) { return framed(dns::encode(reply_with_cookie(q, false))); };

  auto jar = std::make_shared<dns::CookieJar>();
  for (int i = 0; i < 2; ++i) {
    auto texts = fetch(10s, jar);
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_EQ(*texts, Texts{bytes_of("record")});
  }
  EXPECT_EQ(tcp_queries, 1);
  ASSERT_EQ(cookies_sent.size(), 2u);
  EXPECT_EQ(cookies_sent[0].size(), dns::client_cookie_bytes);
  ASSERT_EQ(cookies_sent[1].size(), dns::client_cookie_bytes + server_cookie.size());
  // The same client cookie both times, then the server's.
  EXPECT_TRUE(std::equal(cookies_sent[0].begin(), cookies_sent[0].end(), cookies_sent[1].begin()));
}

TEST_F(DnsClientTest, WithCookiesAServerWithoutThemStillAnswersAndAForeignCookieIsNotTheAnswer) {
  std::vector<std::vector<uint8_t>> cookies_sent;
  on_udp = [&](const std::vector<uint8_t>& q) {
    cookies_sent.push_back(cookie_of(q));
    // A forger who does not know our client cookie, then the real server,
    // which knows nothing of cookies.
    auto forged = reply_to(q);
    forged.edns = dns::Edns{1232, 0, std::vector<uint8_t>(24, 0xee)};
    forged.records.push_back(txt(query_name, {"forged"}));
    auto real = reply_to(q);
    real.records.push_back(txt(query_name, {"real"}));
    return Datagrams{dns::encode(forged), dns::encode(real)};
  };
  auto jar = std::make_shared<dns::CookieJar>();
  for (int i = 0; i < 2; ++i) {
    auto texts = fetch(10s, jar);
    ASSERT_TRUE(texts) << texts.error().message;
    EXPECT_EQ(*texts, Texts{bytes_of("real")});
  }
  ASSERT_EQ(cookies_sent.size(), 2u);
  for (const auto& sent : cookies_sent) EXPECT_EQ(sent.size(), dns::client_cookie_bytes);
  EXPECT_EQ(tcp_queries, 0);
}

TEST(CookieJar, KeepsOneClientCookiePerServerAndForgetsThemAllPastItsBound) {
  dns::CookieJar jar;
  auto server = [](uint16_t port) { return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port); };
  const auto first = jar.option_for(server(1));
  ASSERT_EQ(first.size(), dns::client_cookie_bytes);
  EXPECT_EQ(jar.option_for(server(1)), first);
  EXPECT_NE(jar.option_for(server(2)), first);
  // A server cookie of a size RFC 7873 does not allow is not kept.
  std::vector<uint8_t> short_one = first;
  short_one.insert(short_one.end(), 4, 0xaa);
  EXPECT_TRUE(jar.take(server(1), short_one));
  EXPECT_EQ(jar.option_for(server(1)), first);
  EXPECT_FALSE(jar.take(server(1), std::vector<uint8_t>(24, 0)));
  for (uint16_t port = 3; port <= dns::max_cookie_servers; ++port) jar.option_for(server(port));
  EXPECT_EQ(jar.option_for(server(1)), first);
  jar.option_for(server(1000));
  EXPECT_NE(jar.option_for(server(1)), first);
}

}  // namespace
}  // namespace tavro::net::testing
