// tavro-relay's command line, its allow-list file and its rate limiter: pure
// functions, tested by tables.

#include <gtest/gtest.h>

#include "relay/allow_list.hpp"
#include "relay/flags.hpp"
#include "relay/token_bucket.hpp"

namespace tavro::relay {
namespace {

using namespace std::chrono_literals;

// parse_flags gets the whole argument vector, so the program's name goes in front here and the
// tests list only the flags that follow it.
std::expected<Command, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tavro-relay");
  return parse_flags(args);
}

TEST(RelayFlags, FullCommandLine) {
  auto c = parse({"--listen",
                  "[::1]:8443",
                  "--cert",
                  "c.pem",
                  "--key",
                  "k.pem",
                  "--name",
                  "relay.example.com",
                  "--metrics",
                  "127.0.0.1:9100",
                  "--allow",
                  "keys",
                  "--rate",
                  "2048",
                  "--burst",
                  "65536",
                  "--queue",
                  "70000",
                  "--max-clients",
                  "5",
                  "--max-per-address",
                  "3",
                  "--handshake-timeout",
                  "4",
                  "--idle-timeout",
                  "30",
                  "--lookup",
                  "records.sqlite",
                  "--lookup-rate",
                  "7",
                  "--lookup-burst",
                  "9",
                  "--lookup-max-records",
                  "100",
                  "--lookup-new-keys",
                  "3",
                  "--dns",
                  "[::]:53",
                  "--zone",
                  "Lookup.Example.COM.",
                  "--dns-rate",
                  "11",
                  "--dns-burst",
                  "13"});
  ASSERT_TRUE(c) << c.error();
  const auto& r = c->config;
  EXPECT_EQ(r.listen.host, "::1");
  EXPECT_EQ(r.listen.port, 8443);
  EXPECT_EQ(r.cert, "c.pem");
  EXPECT_EQ(r.name, "relay.example.com");
  ASSERT_TRUE(r.metrics);
  EXPECT_EQ(r.metrics->port, 9100);
  EXPECT_EQ(r.allow, std::filesystem::path("keys"));
  EXPECT_EQ(r.limits.rate, 2048u);
  EXPECT_EQ(r.limits.queue_bytes, 70000u);
  EXPECT_EQ(r.limits.max_clients, 5u);
  EXPECT_EQ(r.limits.max_per_address, 3u);
  EXPECT_EQ(r.limits.handshake_timeout, 4s);
  EXPECT_EQ(r.limits.idle_timeout, 30s);
  EXPECT_FALSE(r.plain);
  ASSERT_TRUE(r.lookup);
  EXPECT_EQ(r.lookup->store, "records.sqlite");
  EXPECT_EQ(r.lookup->rate, 7u);
  EXPECT_EQ(r.lookup->burst, 9u);
  EXPECT_EQ(r.lookup->max_records, 100u);
  EXPECT_EQ(r.lookup->new_keys_per_day, 3u);
  ASSERT_TRUE(r.lookup->dns);
  EXPECT_EQ(r.lookup->dns->listen.host, "::");
  EXPECT_EQ(r.lookup->dns->listen.port, 53);
  EXPECT_EQ(r.lookup->dns->zone, "lookup.example.com");
  EXPECT_EQ(r.lookup->dns->rate, 11u);
  EXPECT_EQ(r.lookup->dns->burst, 13u);
}

TEST(RelayFlags, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  std::vector<Case> cases = {
      {{"--cert", "c"}, "--cert and --key are needed"},
      {{"--plain"}, "--plain needs --name"},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "localhost", "--cert", "c", "--key", "k"}, "is not HOST:PORT"},
      {{"--listen", "1.2.3.4:99999", "--cert", "c", "--key", "k"}, "is not HOST:PORT"},
      {{"--listen", "::1:80", "--cert", "c", "--key", "k"}, "is not HOST:PORT"},
      {{"--rate", "fast", "--cert", "c", "--key", "k"}, "--rate needs a whole number"},
      {{"--queue", "10", "--cert", "c", "--key", "k"}, "--queue needs a whole number of at least 65536"},
      {{"--idle-timeout", "0", "--cert", "c", "--key", "k"}, "--idle-timeout needs"},
      {{"--frobnicate", "1"}, "unknown flag --frobnicate"},
      {{"--lookup-rate", "5", "--cert", "c", "--key", "k"}, "--lookup-* options need --lookup FILE"},
      {{"--lookup", "x", "--lookup-rate", "0", "--cert", "c", "--key", "k"}, "--lookup-rate needs a whole number"},
      {{"--lookup-frob", "1"}, "unknown flag --lookup-frob"},
      {{"--dns", "127.0.0.1:53", "--zone", "z.test", "--cert", "c", "--key", "k"},
       "--dns and --zone need --lookup FILE"},
      {{"--lookup", "x", "--dns", "127.0.0.1:53", "--cert", "c", "--key", "k"}, "--dns needs --zone ZONE"},
      {{"--lookup", "x", "--zone", "z.test", "--cert", "c", "--key", "k"}, "--zone needs --dns HOST:PORT"},
      {{"--lookup", "x", "--dns", "localhost", "--cert", "c", "--key", "k"}, "is not HOST:PORT"},
      {{"--lookup", "x", "--zone", "bad..zone"}, "is not a DNS zone name"},
      {{"--lookup", "x", "--zone", "sp ace.test"}, "is not a DNS zone name"},
      {{"--lookup", "x", "--zone", std::string(200, 'a')}, "is not a DNS zone name"},
      {{"--lookup", "x", "--dns-frob", "1"}, "unknown flag --dns-frob"},
      {{"--trusted-proxy", "127.0.0.2", "--cert", "c", "--key", "k"}, "--trusted-proxy needs --plain"},
      {{"--plain", "--name", "n", "--trusted-proxy", "127.0.0.2/33"}, "is not ADDRESS or ADDRESS/BITS"},
      {{"--plain", "--name", "n", "--trusted-proxy", "proxy.example"}, "is not ADDRESS or ADDRESS/BITS"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  auto plain = parse({"--plain", "--name", "relay.example.com", "--listen", "127.0.0.1:8080", "--trusted-proxy",
                      "127.0.0.3", "--trusted-proxy", "::/8", "--accept-rate", "5", "--max-unproven", "9",
                      "--max-unproven-per-address", "4"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->config.plain);
  ASSERT_EQ(plain->config.trusted_proxies.size(), 2u);
  EXPECT_EQ(plain->config.trusted_proxies[0].bits, 32u);
  EXPECT_EQ(plain->config.trusted_proxies[1].bits, 8u);
  EXPECT_EQ(plain->config.limits.accept_rate, 5u);
  EXPECT_EQ(plain->config.limits.max_unproven, 9u);
  EXPECT_EQ(plain->config.limits.max_unproven_per_address, 4u);
}

TEST(RelayAllowList, ParsesKeysAndNamesTheBadLine) {
  // The text mixes what a hand-edited file may hold: a comment, an empty line, blanks around a
  // key, a CRLF ending and upper-case digits. Only the two keys count.
  std::string good(64, 'a');
  auto keys = parse_allow_list("# mine\n\n  " + good + "  \r\n" + std::string(64, 'B') + "\n");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 2u);
  auto bad = parse_allow_list(good + "\nnot-a-key\n");
  ASSERT_FALSE(bad);
  // Lines count from 1, and one bad line fails the whole list even though the key before it is
  // good.
  EXPECT_EQ(bad.error(), "line 2: not a key of 64 hex digits");
  EXPECT_FALSE(parse_allow_list(std::string(63, 'a')));
}

TEST(RelayTokenBucket, BurstThenRate) {
  // Time is passed in to each call, so the test steps through 100 seconds without sleeping.
  auto t0 = TokenBucket::Clock::time_point{} + 100s;
  TokenBucket bucket(1000, 500, t0);
  EXPECT_EQ(bucket.take(500, t0), TokenBucket::Clock::duration::zero());
  // The bucket is empty, so these 250 bytes become debt, and at 1000 bytes a second that is a wait
  // of 250 ms. The bytes are charged at once: 500 ms later the balance is -250 + 500 = 250, just
  // enough for the next take.
  EXPECT_EQ(bucket.take(250, t0), std::chrono::duration_cast<TokenBucket::Clock::duration>(250ms));
  // Half a second later the debt is paid and 250 bytes are back.
  EXPECT_EQ(bucket.take(250, t0 + 500ms), TokenBucket::Clock::duration::zero());
  // A long pause refills only up to the burst.
  EXPECT_EQ(bucket.take(500, t0 + 100s), TokenBucket::Clock::duration::zero());
  // This shows the cap: without it the pause would have left tens of thousands of bytes, and one
  // more would cost no wait.
  EXPECT_GT(bucket.take(1, t0 + 100s), TokenBucket::Clock::duration::zero());
}

}  // namespace
}  // namespace tavro::relay
