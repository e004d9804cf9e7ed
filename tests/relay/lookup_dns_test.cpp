// The lookup service's DNS server: the answers themselves (pure, a table of
// queries), then a relay on loopback whose published records are found with
// the device-side look-up, over UDP and, when too long, TCP, and whose
// per-address limits hold under a flood.

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_future.hpp>

#include <map>

#include "core/lookup/record_dns_name.hpp"
#include "core/lookup/record_over_dns.hpp"
#include "endpoint/dns/client.hpp"
#include "endpoint/dns/message.hpp"
#include "relay/lookup_dns.hpp"
#include "relay/lookup_dns_server.hpp"
#include "tests/relay/lookup_fixture.hpp"
#include "tests/support/run_here.hpp"

namespace tavro::relay::testing {
namespace {

namespace dns = net::dns;
using tavro::test::run_here;
const std::string zone_name = "lookup.test";

// The id is the public key of the same seed that signs the test records, so peer_of(1),
// key_of_seed(seed_of(1)) and signed_record(1, ...) all speak of one device.
PeerId peer_of(uint8_t seed) {
  PeerId id;
  id.bytes = key_of_seed(seed_of(seed));
  return id;
}

constexpr uint16_t txt_type = 16;

std::vector<uint8_t> query_for(const std::string& name, uint16_t type = txt_type,
                               std::optional<uint16_t> edns_size = std::nullopt, uint8_t edns_version = 0,
                               uint16_t klass = dns::class_in, uint8_t opcode = 0) {
  dns::Message m;
  m.id = 0x1234;
  m.opcode = opcode;
  m.recursion_desired = true;
  m.questions.push_back({name, type, klass});
  if (edns_size) m.edns = dns::Edns{*edns_size, edns_version, {}};
  return dns::encode(m);
}

// A record as large as a record may be: as many direct addresses as fit.
std::vector<uint8_t> largest_record(uint8_t seed) {
  // Signing doubles as the size check: addresses are added until sign_record refuses the record.
  // The port rises each round, so no two addresses are equal.
  auto record = record_for(seed, 1, unix_now());
  for (uint16_t port = 1;; ++port) {
    SocketAddress a;
    a.ip = {203, 0, 113, 7};
    a.port = port;
    record.addr.addrs.push_back({TransportAddress::Ip{a}});
    if (!sign_record(record, seed_of(seed))) break;
  }
  // The last address is the one that broke the limit. Without it the record is what the round
  // before signed, so signing succeeds again.
  record.addr.addrs.pop_back();
  return sign_record(record, seed_of(seed)).value();
}

const CookieSecret test_secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint64_t test_now = 1'800'000'000;
const DnsAsker test_asker{asio::ip::make_address("192.0.2.53"), test_secret, test_now};

// `query` as a client that proved its address asks it over UDP: with the
// server cookie it was given (and EDNS0 of the classic size when it had
// none, which allows no more than without). A query that does not parse
// stays as it is.
std::vector<uint8_t> with_cookie(const std::vector<uint8_t>& query, const DnsAsker& asker = test_asker) {
  auto m = dns::decode(query);
  if (!m) return query;
  for (auto& q : m->questions) q.name = q.spelled;  // as it was spelled
  if (!m->edns) m->edns = dns::Edns{dns::classic_udp_size, 0, {}};
  std::array<uint8_t, client_cookie_size> client{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  auto server = make_server_cookie(client, asker.address, asker.secret, asker.now);
  m->edns->cookie.assign(client.begin(), client.end());
  m->edns->cookie.insert(m->edns->cookie.end(), server.begin(), server.end());
  return dns::encode(*m);
}

class DnsAnswerTest : public ::testing::Test {
 protected:
  std::map<net::relay::Key, std::vector<uint8_t>> records;
  bool store_fails = false;
  // Keeps the three outcomes apart that the answers depend on: an error when the store fails,
  // nullopt when the key is unknown, and the bytes otherwise. It reads the members when called, so
  // a test may change them after the fixture is built.
  FindRecord find = [this](const net::relay::Key& key)
      -> std::expected<std::optional<std::vector<uint8_t>>, std::string> {
    if (store_fails) return std::unexpected("disk I/O error");
    auto it = records.find(key);
    if (it == records.end()) return std::nullopt;
    return it->second;
  };

  // Asks as a client that proved its address.
  dns::Message ask(const std::vector<uint8_t>& query, DnsTransport transport = DnsTransport::udp,
                   std::string_view zone = zone_name) {
    auto reply = answer_dns_query(with_cookie(query), zone, transport, find, test_asker);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    auto m = dns::decode(*reply);
    EXPECT_TRUE(m) << "the answer does not parse";
    if (!m) return {};
    EXPECT_TRUE(m->response);
    EXPECT_EQ(m->id, 0x1234);
    return *m;
  }
};

TEST_F(DnsAnswerTest, AStoredRecordIsATxtAnswerInStringsOf255) {
  auto bytes = largest_record(1);
  ASSERT_GT(bytes.size(), 900u);
  records[key_of_seed(seed_of(1))] = bytes;
  auto name = record_dns_name(peer_of(1), zone_name);
  auto m = ask(query_for(name, txt_type, 1232));
  EXPECT_EQ(m.rcode, dns::Rcode::no_error);
  EXPECT_TRUE(m.authoritative);
  EXPECT_FALSE(m.truncated);
  ASSERT_EQ(m.records.size(), 1u);
  EXPECT_EQ(m.records[0].name, name);
  EXPECT_EQ(m.records[0].ttl, record_dns_ttl);
  auto& strings = std::get<std::vector<std::string>>(m.records[0].data);
  for (const auto& s : strings) EXPECT_LE(s.size(), 255u);
  EXPECT_EQ(dns::join_txt(strings), bytes);
  EXPECT_TRUE(m.edns);
}

TEST_F(DnsAnswerTest, TheQuestionComesBackSpelledAsAsked) {
  records[key_of_seed(seed_of(1))] = signed_record(1, 1);
  auto name = record_dns_name(peer_of(1), zone_name);
  std::string mixed = name;
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  auto m = ask(query_for(mixed));
  EXPECT_EQ(m.rcode, dns::Rcode::no_error);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].spelled, mixed);
  EXPECT_EQ(m.records.size(), 1u);
}

TEST_F(DnsAnswerTest, CodesForEveryOtherQuery) {
  records[key_of_seed(seed_of(1))] = signed_record(1, 1);
  auto stored = record_dns_name(peer_of(1), zone_name);
  auto unknown = record_dns_name(peer_of(2), zone_name);
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    dns::Rcode rcode;
    bool authoritative;
    size_t answers;
  };
  auto two_questions = [&] {
    dns::Message m;
    m.id = 0x1234;
    m.questions = {{stored, 16}, {unknown, 16}};
    return dns::encode(m);
  }();
  std::vector<uint8_t> cut = query_for(stored);
  cut.resize(cut.size() - 3);
  std::vector<Case> cases = {
      {"unknown key", query_for(unknown), dns::Rcode::name_error, true, 0},
      {"ANY for a stored key", query_for(stored, 255), dns::Rcode::no_error, true, 1},
      {"A for a stored key", query_for(stored, 1), dns::Rcode::no_error, true, 0},
      {"the apex", query_for(zone_name), dns::Rcode::no_error, true, 0},
      {"_tavro under the apex", query_for("_tavro." + zone_name), dns::Rcode::no_error, true, 0},
      {"another name in the zone", query_for("www." + zone_name), dns::Rcode::name_error, true, 0},
      {"a key label that is not base32", query_for("_tavro." + std::string(52, '1') + "." + zone_name),
       dns::Rcode::name_error, true, 0},
      {"outside the zone", query_for("_tavro.abc.example.org"), dns::Rcode::refused, false, 0},
      {"a zone that only ends alike", query_for("xlookup.test"), dns::Rcode::refused, false, 0},
      {"class CH", query_for(stored, txt_type, std::nullopt, 0, 3), dns::Rcode::refused, false, 0},
      {"zone transfer", query_for(zone_name, 252), dns::Rcode::refused, false, 0},
      {"two questions", two_questions, dns::Rcode::format_error, false, 0},
      {"cut short", cut, dns::Rcode::format_error, false, 0},
      {"opcode STATUS", query_for(stored, txt_type, std::nullopt, 0, dns::class_in, 2), dns::Rcode::not_implemented,
       false, 0},
      {"EDNS version 1", query_for(stored, txt_type, 1232, 1), dns::Rcode::bad_version, false, 0},
  };
  for (const auto& c : cases) {
    auto m = ask(c.query);
    EXPECT_EQ(m.rcode, c.rcode) << c.what;
    EXPECT_EQ(m.authoritative, c.authoritative) << c.what;
    EXPECT_EQ(m.records.size(), c.answers) << c.what;
  }
  store_fails = true;
  EXPECT_EQ(ask(query_for(stored)).rcode, dns::Rcode::server_failure);
}

TEST_F(DnsAnswerTest, NoAnswerToResponsesOrScraps) {
  auto response = query_for(zone_name);
  response[2] |= 0x80;
  EXPECT_FALSE(answer_dns_query(response, zone_name, DnsTransport::udp, find, test_asker));
  EXPECT_FALSE(answer_dns_query(std::vector<uint8_t>{0x12, 0x34, 0}, zone_name, DnsTransport::udp, find, test_asker));
  EXPECT_FALSE(answer_dns_query(std::vector<uint8_t>{}, zone_name, DnsTransport::udp, find, test_asker));
}

TEST_F(DnsAnswerTest, AnAnswerTooLongForItsDatagramIsTruncated) {
  auto bytes = largest_record(1);
  records[key_of_seed(seed_of(1))] = bytes;
  // The longest zone that still has room for record names.
  std::string long_zone = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(59, 'c') + ".test";
  ASSERT_TRUE(normalize_dns_zone(long_zone));
  auto name = record_dns_name(peer_of(1), zone_name);
  auto long_name = record_dns_name(peer_of(1), long_zone);
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
    DnsTransport transport;
    std::string_view zone;
    bool truncated;
  };
  std::vector<Case> cases = {
      {"UDP without EDNS0", query_for(name), DnsTransport::udp, zone_name, true},
      {"UDP with EDNS0 512", query_for(name, txt_type, 512), DnsTransport::udp, zone_name, true},
      {"UDP with EDNS0 1232", query_for(name, txt_type, 1232), DnsTransport::udp, zone_name, false},
      {"UDP with EDNS0 4096, long zone", query_for(long_name, txt_type, 4096), DnsTransport::udp, long_zone, true},
      {"TCP without EDNS0", query_for(name), DnsTransport::tcp, zone_name, false},
      {"TCP, long zone", query_for(long_name), DnsTransport::tcp, long_zone, false},
  };
  for (const auto& c : cases) {
    auto query = c.transport == DnsTransport::udp ? with_cookie(c.query) : c.query;
    auto reply = answer_dns_query(query, c.zone, c.transport, find, test_asker);
    ASSERT_TRUE(reply) << c.what;
    if (c.transport == DnsTransport::udp) {
      EXPECT_LE(reply->size(), max_dns_udp_answer) << c.what;
    }
    auto m = dns::decode(*reply);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->truncated, c.truncated) << c.what;
    EXPECT_EQ(m->records.size(), c.truncated ? 0u : 1u) << c.what;
    EXPECT_EQ(m->rcode, dns::Rcode::no_error) << c.what;
  }
}

// The worst a forger can do: the largest record there is, asked for with
// the shortest name and the largest EDNS0 size, as TXT and as ANY. Asked
// without a server cookie of this server's for the asking address, the
// answer is never longer than the query; with one, or over TCP, it is
// whole.
TEST_F(DnsAnswerTest, AnAskerThatDidNotProveItsAddressGetsNoMoreThanItSent) {
  auto bytes = largest_record(1);
  records[key_of_seed(seed_of(1))] = bytes;
  const std::string zone = "z.test";
  auto name = record_dns_name(peer_of(1), zone);
  auto client_only = dns::decode(query_for(name, txt_type, 4096)).value();
  client_only.edns->cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  auto elsewhere = with_cookie(query_for(name, txt_type, 4096),
                               DnsAsker{asio::ip::make_address("198.51.100.1"), test_secret, test_now});
  auto stale =
      with_cookie(query_for(name, txt_type, 4096), DnsAsker{test_asker.address, test_secret, test_now - 2 * 3600});
  auto forged = with_cookie(query_for(name, txt_type, 4096));
  forged[forged.size() - 1] ^= 1;
  struct Case {
    const char* what;
    std::vector<uint8_t> query;
  };
  const Case cases[] = {
      {"TXT, EDNS0 4096", query_for(name, txt_type, 4096)},
      {"ANY, EDNS0 4096", query_for(name, 255, 4096)},
      {"TXT without EDNS0", query_for(name)},
      {"a client cookie only", dns::encode(client_only)},
      {"a cookie made for another address", elsewhere},
      {"a cookie two hours old", stale},
      {"a forged server cookie", forged},
  };
  double worst = 0;
  for (const auto& c : cases) {
    auto reply = answer_dns_query(c.query, zone, DnsTransport::udp, find, test_asker);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_LE(reply->size(), c.query.size()) << c.what;
    worst = std::max(worst, double(reply->size()) / double(c.query.size()));
    auto m = dns::decode(*reply);
    ASSERT_TRUE(m) << c.what;
    EXPECT_TRUE(m->truncated) << c.what;
    EXPECT_EQ(m->rcode, dns::Rcode::no_error) << c.what;
  }
  auto query = query_for(name, txt_type, 4096);
  auto whole = answer_dns_query(query, zone, DnsTransport::tcp, find, test_asker);
  ASSERT_TRUE(whole);
  auto proven = answer_dns_query(with_cookie(query), zone, DnsTransport::udp, find, test_asker);
  ASSERT_TRUE(proven);
  EXPECT_FALSE(dns::decode(*proven)->truncated);
  // The figures the operations page reports: what a forger gets out of one
  // query now, and what everyone got before addresses had to be proven.
  std::printf("worst UDP answer to an unproven asker: %.2f times its query; a proven one's: %zu bytes to %zu (%.1f)\n",
              worst, proven->size(), query.size(), double(proven->size()) / double(query.size()));
}

TEST_F(DnsAnswerTest, AServerCookieLearnedOverTcpProvesTheAddressOverUdp) {
  records[key_of_seed(seed_of(1))] = largest_record(1);
  auto asked = dns::decode(query_for(record_dns_name(peer_of(1), zone_name), txt_type, 1232)).value();
  asked.edns->cookie = {9, 8, 7, 6, 5, 4, 3, 2};
  auto over_tcp = answer_dns_query(dns::encode(asked), zone_name, DnsTransport::tcp, find, test_asker);
  ASSERT_TRUE(over_tcp);
  auto told = dns::decode(*over_tcp).value();
  ASSERT_TRUE(told.edns);
  ASSERT_EQ(told.edns->cookie.size(), client_cookie_size + server_cookie_size);
  EXPECT_TRUE(std::equal(asked.edns->cookie.begin(), asked.edns->cookie.end(), told.edns->cookie.begin()));

  asked.edns->cookie = told.edns->cookie;
  auto over_udp = answer_dns_query(dns::encode(asked), zone_name, DnsTransport::udp, find, test_asker);
  ASSERT_TRUE(over_udp);
  auto m = dns::decode(*over_udp).value();
  EXPECT_FALSE(m.truncated);
  EXPECT_EQ(m.records.size(), 1u);
  // Valid for an hour from when it was made.
  DnsAsker later = test_asker;
  later.now += 3000;
  EXPECT_FALSE(
      dns::decode(*answer_dns_query(dns::encode(asked), zone_name, DnsTransport::udp, find, later))->truncated);
  later.now += 1000;
  EXPECT_TRUE(dns::decode(*answer_dns_query(dns::encode(asked), zone_name, DnsTransport::udp, find, later))->truncated);
}

TEST_F(DnsAnswerTest, MalformedCookiesAreFormatErrors) {
  for (size_t length : {size_t{1}, size_t{9}, size_t{15}, size_t{41}}) {
    auto query = query_for(zone_name, txt_type, 1232);
    // The OPT's rdata length, then the option.
    query[query.size() - 2] = 0;
    query[query.size() - 1] = static_cast<uint8_t>(4 + length);
    query.insert(query.end(), {0, 10, 0, static_cast<uint8_t>(length)});
    query.insert(query.end(), length, 0xAA);
    auto reply = answer_dns_query(query, zone_name, DnsTransport::udp, find, test_asker);
    ASSERT_TRUE(reply) << length;
    EXPECT_EQ(dns::decode(*reply)->rcode, dns::Rcode::format_error) << length;
  }
}

TEST(DnsSlip, ATruncatedAnswerNoLongerThanTheQuery) {
  for (const auto& query : {query_for("_tavro.abc." + zone_name), query_for(zone_name, txt_type, 1232)}) {
    auto slip = slip_answer(query);
    ASSERT_TRUE(slip);
    EXPECT_LE(slip->size(), query.size());
    auto m = dns::decode(*slip).value();
    EXPECT_TRUE(m.response && m.truncated);
    EXPECT_EQ(m.id, 0x1234);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_TRUE(m.records.empty());
  }
  EXPECT_FALSE(slip_answer(std::vector<uint8_t>{1, 2, 3}));
}

class DnsServerTest : public LookupTest {
 protected:
  void start_dns(std::string zone = zone_name, uint64_t rate = 20, uint64_t burst = 100) {
    auto c = lookup_config();
    c.lookup->dns = DnsConfig{{"127.0.0.1", 0}, zone, rate, burst};
    start(c);
    ASSERT_TRUE(relay->dns_port());
  }
  SocketAddress server() const {
    SocketAddress a;
    a.ip = {127, 0, 0, 1};
    a.port = *relay->dns_port();
    return a;
  }
  void publish(uint8_t seed, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(status_of(exchange(put_request(key_hex(seed), bytes))), 204);
  }
  Result<std::optional<AddressRecord>> look_up(uint8_t seed, std::string zone = zone_name) {
    return run_here([&](asio::any_io_executor ex) {
      return lookup_record_over_dns(ex, server(), zone, peer_of(seed), 10s);
    });
  }
};

TEST_F(DnsServerTest, APublishedRecordIsFoundThroughDns) {
  start_dns();
  auto bytes = signed_record(1, 7);
  publish(1, bytes);
  // The zone as a user may write it: another case, a trailing dot.
  auto found = look_up(1, "Lookup.TEST.");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, decode_record(bytes).value());

  auto none = look_up(2);
  // A missing record is a successful look-up with nothing in it, not an error.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
}

// As a device asks, among its other lookup sources: the bytes it answers
// are the record as signed, so the caller's own check takes them.
TEST_F(DnsServerTest, TheDnsLookupSourceAnswersTheRecordAsSigned) {
  start_dns();
  auto bytes = signed_record(1, 7);
  publish(1, bytes);
  const std::string url = "dns://127.0.0.1:" + std::to_string(server().port) + "/" + zone_name;
  auto look_up_through_source = [&](uint8_t seed) {
    return run_here([&](asio::any_io_executor ex) {
      return resolve_address(ex, {dns_lookup_source(ex, parse_dns_lookup_url(url).value())}, peer_of(seed));
    });
  };
  auto found = look_up_through_source(1);
  ASSERT_TRUE(found.record) << (found.problems.empty() ? "" : found.problems[0]);
  EXPECT_EQ(*found.record, decode_record(bytes).value());

  auto none = look_up_through_source(2);
  EXPECT_FALSE(none.record);
  ASSERT_EQ(none.problems.size(), 1u);
  EXPECT_EQ(none.problems[0], url + ": no record");
}

TEST_F(DnsServerTest, ARecordTooLongForUdpComesOverTcp) {
  // With a zone this long the largest record exceeds the server's cap for UDP whatever size the
  // client offers, so the switch to TCP is certain to happen.
  std::string long_zone = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(59, 'c') + ".test";
  start_dns(long_zone);
  auto bytes = largest_record(1);
  publish(1, bytes);
  auto found = look_up(1, long_zone);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, decode_record(bytes).value());
  // Asked once over UDP (truncated), then over TCP.
  EXPECT_EQ(metrics().dns_answered_total.load(), 2u);
}

struct Lookups {
  LookupOutcome first;
  uint64_t answered_after_first = 0;
  LookupOutcome second;
};

// Looks `peer` up through `source` twice, noting how many DNS answers the
// relay had given after the first time.
asio::awaitable<Lookups> look_up_twice(asio::any_io_executor ex, LookupSource source, PeerId peer,
                                       const std::atomic<uint64_t>* answered) {
  Lookups done;
  std::vector<LookupSource> sources(1, source);
  done.first = co_await resolve_address(ex, sources, peer);
  done.answered_after_first = answered->load();
  done.second = co_await resolve_address(ex, sources, peer);
  co_return done;
}

// A device's DNS lookup source keeps the server cookie the relay gave it:
// only its first lookup is sent to TCP, the next is answered over UDP.
TEST_F(DnsServerTest, TheLookupSourceSendsTheRelaysCookieBackAndIsAnsweredOverUdp) {
  start_dns();
  auto bytes = signed_record(1, 7);
  publish(1, bytes);
  const std::string url = "dns://127.0.0.1:" + std::to_string(server().port) + "/" + zone_name;
  auto& answered = metrics().dns_answered_total;
  auto lookups = run_here([&](asio::any_io_executor ex) {
    return look_up_twice(ex, dns_lookup_source(ex, parse_dns_lookup_url(url).value()), peer_of(1), &answered);
  });
  ASSERT_TRUE(lookups.first.record) << (lookups.first.problems.empty() ? "" : lookups.first.problems[0]);
  // Over UDP (truncated: no cookie of the relay's yet), then over TCP.
  EXPECT_EQ(lookups.answered_after_first, 2u);
  ASSERT_TRUE(lookups.second.record) << (lookups.second.problems.empty() ? "" : lookups.second.problems[0]);
  EXPECT_EQ(*lookups.second.record, decode_record(bytes).value());
  // One whole answer over UDP.
  EXPECT_EQ(metrics().dns_answered_total.load(), 3u);
}

TEST_F(DnsServerTest, NamesOutsideTheZoneAreRefused) {
  start_dns();
  auto texts = run_here([&](asio::any_io_executor ex) {
    return dns::fetch_txt(ex, {asio::ip::make_address("127.0.0.1"), *relay->dns_port()},
                          record_dns_name(peer_of(1), "elsewhere.test"), 10s);
  });
  ASSERT_FALSE(texts);
  // A refusal is an error of its own kind, so it cannot be mistaken for a zone that has no record
  // for the device.
  EXPECT_EQ(texts.error().kind, net::NetErrorKind::refused);
  EXPECT_NE(texts.error().message.find("REFUSED"), std::string::npos) << texts.error().message;
}

struct Burst {
  size_t answers = 0;  // whole answers
  size_t slips = 0;    // truncated ones, sent over the budget
  // From the first query sent to the last answer: the most time the relay
  // had to refill the budget while it answered.
  std::chrono::steady_clock::duration span{};
};

// Sends `count` queries from `source` at once and counts the answers.
Burst answers_to_burst(const std::string& source, uint16_t port, const std::vector<uint8_t>& query, int count) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, {asio::ip::make_address(source), 0});
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) socket.send_to(asio::buffer(query), server);
  Burst burst;
  std::vector<uint8_t> buffer(4096);
  socket.non_blocking(true);
  auto quiet_since = std::chrono::steady_clock::now();
  // Answers come at once on loopback; two quiet seconds mean no more will.
  while (std::chrono::steady_clock::now() - quiet_since < 2s) {
    asio::error_code ec;
    size_t n = socket.receive(asio::buffer(buffer), 0, ec);
    if (!ec) {
      auto m = dns::decode(std::span(buffer.data(), n));
      ++(m && m->truncated ? burst.slips : burst.answers);
      quiet_since = std::chrono::steady_clock::now();
      burst.span = quiet_since - started;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return burst;
}

TEST_F(DnsServerTest, AFloodFromOneAddressIsHeldToItsBudget) {
  start_dns(zone_name, 1, 5);
  auto query = query_for(record_dns_name(peer_of(1), zone_name));
  auto burst = answers_to_burst("127.0.0.1", *relay->dns_port(), query, 40);
  // The burst, and at most what the rate (one a second) refilled meanwhile.
  auto refilled = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(burst.span).count()) + 1;
  EXPECT_GE(burst.answers, 5u);
  EXPECT_LE(burst.answers, 5u + refilled);
  EXPECT_EQ(metrics().dns_throttled_total.load(), 40u - burst.answers);
  // Every second query over the budget slips through as a truncated answer,
  // no longer than the query, so a forged victim still learns to use TCP.
  EXPECT_EQ(burst.slips, (40u - burst.answers) / 2);
  // Another address has its own budget.
  EXPECT_EQ(answers_to_burst("127.0.0.2", *relay->dns_port(), query, 3).answers, 3u);
}

// One query over a TCP connection; none when the connection ended first.
std::optional<dns::Message> ask_over(asio::ip::tcp::socket& socket, const std::vector<uint8_t>& query) {
  std::array<uint8_t, 2> prefix{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  asio::error_code ec;
  asio::write(socket, std::array<asio::const_buffer, 2>{asio::buffer(prefix), asio::buffer(query)}, ec);
  if (!ec) asio::read(socket, asio::buffer(prefix), ec);
  if (ec) return std::nullopt;
  std::vector<uint8_t> reply(size_t(prefix[0]) << 8 | prefix[1]);
  asio::read(socket, asio::buffer(reply), ec);
  if (ec) return std::nullopt;
  return dns::decode(reply);
}

TEST_F(DnsServerTest, TcpConnectionsFromOneAddressAreCapped) {
  start_dns();
  asio::io_context client_io;
  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), *relay->dns_port());
  std::vector<asio::ip::tcp::socket> held;
  for (size_t i = 0; i < max_dns_connections_per_address; ++i) {
    held.emplace_back(client_io);
    held.back().connect(server);
  }
  ASSERT_TRUE(ask_over(held.back(), query_for(zone_name))) << "the relay has taken them all";
  // One more from the same address takes the place of its oldest.
  asio::ip::tcp::socket extra(client_io);
  extra.connect(server);
  auto m = ask_over(extra, query_for(zone_name));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, dns::Rcode::no_error);
  std::array<uint8_t, 1> byte;
  asio::error_code ec;
  held.front().read_some(asio::buffer(byte), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(metrics().dns_throttled_total.load(), 1u);
  EXPECT_TRUE(ask_over(held[1], query_for(zone_name)));
}

// Silent connections from 16 addresses, as many as the server holds and
// renewed as they are dropped, do not keep another address's query out.
TEST_F(DnsServerTest, SilentTcpConnectionsCannotShutThePool) {
  start_dns();
  asio::io_context client_io;
  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), *relay->dns_port());
  std::vector<asio::ip::tcp::socket> silent;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < max_dns_connections; ++i) {
      silent.emplace_back(client_io);
      silent.back().open(asio::ip::tcp::v4());
      silent.back().bind({asio::ip::make_address(fmt::format("127.5.0.{}", 1 + i % 16)), 0});
      silent.back().connect(server);
    }
  }
  for (int i = 0; i < 3; ++i) {
    asio::ip::tcp::socket honest(client_io);
    honest.open(asio::ip::tcp::v4());
    honest.bind({asio::ip::make_address("127.6.0.1"), 0});
    honest.connect(server);
    auto m = ask_over(honest, query_for(zone_name));
    ASSERT_TRUE(m) << "query " << i;
    EXPECT_EQ(m->rcode, dns::Rcode::no_error);
  }
  EXPECT_GE(metrics().dns_throttled_total.load(), max_dns_connections);
}

}  // namespace
}  // namespace tavro::relay::testing
