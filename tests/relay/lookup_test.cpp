// The lookup service in tavro-relay: signed address records PUT and GET by
// key over real HTTPS on loopback, refusals by status, per-address rate
// limits, and the SQLite store's persistence and expiry.

#include "relay/lookup_service.hpp"
#include "relay/lookup_store.hpp"
#include "tests/relay/lookup_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// Walks one key from unknown (404) to stored (204, then 200 with the same bytes) to replaced by a
// higher sequence number.
TEST_F(LookupTest, PutThenGetGivesTheNewestRecord) {
  start_lookup();
  EXPECT_EQ(status_of(exchange(get_request(key_hex(1)))), 404);

  auto first = signed_record(1, 10);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), first))), 204);
  auto answer = exchange(get_request(key_hex(1)));
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_EQ(body_of(answer), std::string(first.begin(), first.end()));

  auto newer = signed_record(1, 11, unix_now(), "https://other.example.org/");
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), newer))), 204);
  auto got = body_of(exchange(get_request(key_hex(1))));
  // The expected id is all that is taken from record_for(1, 0, 0), so its zero sequence and time
  // play no part. Verifying the body again shows that what came back is still a validly signed
  // record of that key.
  auto record = verify_record(std::vector<uint8_t>(got.begin(), got.end()), record_for(1, 0, 0).addr.id, unix_now());
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->seq, 11u);
  // Two PUTs were accepted; the GETs, including the one that met 404, do not add to this counter.
  EXPECT_EQ(metrics().lookup_stored_total.load(), 2u);
}

TEST_F(LookupTest, RefusesBadRecordsAndRequests) {
  start_lookup();
  auto good = signed_record(1, 10);
  ASSERT_EQ(status_of(exchange(put_request(key_hex(1), good))), 204);

  auto forged = signed_record(2, 20);
  forged[40] ^= 1;
  std::vector<uint8_t> oversize(max_record_size + 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"forged", put_request(key_hex(2), forged), 400},
      {"another device's record", put_request(key_hex(2), signed_record(1, 30)), 400},
      {"older sequence", put_request(key_hex(1), signed_record(1, 9)), 409},
      {"same sequence", put_request(key_hex(1), signed_record(1, 10)), 409},
      {"stale", put_request(key_hex(1), signed_record(1, 40, unix_now() - record_lifetime.count() - 3600)), 400},
      {"malformed", put_request(key_hex(1), std::vector<uint8_t>(100, 0xff)), 400},
      {"oversize", put_request(key_hex(1), oversize), 413},
      {"no length", fmt::format("PUT /lookup/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", key_hex(1)), 411},
      {"chunked",
       fmt::format("PUT /lookup/{} HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", key_hex(1)),
       400},
      {"upper-case key", get_request(std::string(64, 'A')), 400},
      {"short key", get_request("abcd"), 400},
      {"not a curve point", put_request(std::string(64, 'f'), good), 400},
      {"another method",
       fmt::format("POST /lookup/{} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", key_hex(1)), 405},
      {"no host", fmt::format("GET /lookup/{} HTTP/1.1\r\n\r\n", key_hex(1)), 400},
      {"space before the colon", fmt::format("GET /lookup/{} HTTP/1.1\r\nHost : localhost\r\n\r\n", key_hex(1)), 400},
      {"lengths disagree",
       fmt::format("PUT /lookup/{} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                   key_hex(1)),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(exchange(c.request)), c.status);
  }
  // The stored record is untouched by all of it.
  auto answer = exchange(get_request(key_hex(1)));
  EXPECT_EQ(body_of(answer), std::string(good.begin(), good.end()));
  EXPECT_EQ(status_of(exchange(get_request(key_hex(2)))), 404);
}

TEST_F(LookupTest, ABodyCutShortStoresNothing) {
  start_lookup();
  auto good = signed_record(1, 10);
  {
    TestClient client(relay->port(), cert.ca);
    auto request = put_request(key_hex(1), good);
    // Content-Length was computed from the whole body and still promises it, so the relay waits
    // for 10 bytes that never come. The client's end at the closing brace then cuts the request
    // off.
    request.resize(request.size() - 10);
    ASSERT_TRUE(client.write(request));
  }  // closed before the whole body
  EXPECT_EQ(status_of(exchange(get_request(key_hex(1)))), 404);
}

TEST_F(LookupTest, ThrottlesAFloodingAddressWhileServingAnother) {
  auto config = lookup_config();
  config.lookup->rate = 1;
  config.lookup->burst = 3;
  start(config);
  // Three pass at once, then one a second: a burst of requests meets 429
  // unless every request took over a second.
  int sent = 0;
  bool throttled = false;
  // The limit of 50 ends the loop if throttling never happens, so the test fails instead of
  // hanging.
  while (!throttled && sent < 50) {
    ++sent;
    throttled = status_of(exchange(get_request(key_hex(1)), "127.0.0.2")) == 429;
  }
  ASSERT_TRUE(throttled);
  // With a burst of 3 the fourth request is the earliest that can be refused; slow requests let
  // the bucket refill and only push that number up.
  EXPECT_GE(sent, 4);
  // Right then, another address is served.
  EXPECT_EQ(status_of(exchange(get_request(key_hex(1)), "127.0.0.1")), 404);
  // The loop stops at its first 429 and the other address was served, so exactly one refusal is
  // counted.
  EXPECT_EQ(metrics().lookup_throttled_total.load(), 1u);
}

// The plain start() leaves the lookup part of the config unset. The PUT is one that would
// otherwise be stored, so the 404 comes from the path not being served.
TEST_F(LookupTest, LookupIsOffWithoutTheFlag) {
  start();
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, 10)))), 404);
}

// Passes the time in, so ten seconds of refilling need no sleep. Address a goes from 2 tokens to 0
// at t0, gains one at t0 + 1s and spends it; b then takes one of its 2. Neither bucket is full at
// that moment, so the map of two has no room for c. By t0 + 10s both are back at the burst of 2,
// and an entry that is full again can be dropped without losing anything.
TEST(LookupBudgets, BoundedAndForgetRefilledAddresses) {
  LookupConfig limits;
  limits.rate = 1;
  limits.burst = 2;
  limits.max_addresses = 2;
  std::map<asio::ip::address, TokenBucket> budgets;
  auto t0 = TokenBucket::Clock::now();
  auto a = asio::ip::make_address("192.0.2.1"), b = asio::ip::make_address("192.0.2.2"),
       c = asio::ip::make_address("192.0.2.3");
  EXPECT_TRUE(admit_lookup(budgets, limits, a, t0));
  EXPECT_TRUE(admit_lookup(budgets, limits, a, t0));
  EXPECT_FALSE(admit_lookup(budgets, limits, a, t0));
  EXPECT_FALSE(admit_lookup(budgets, limits, a, t0));  // refusals cost nothing...
  EXPECT_TRUE(admit_lookup(budgets, limits, a, t0 + 1s));  // ...so one second refills one
  EXPECT_TRUE(admit_lookup(budgets, limits, b, t0 + 1s));
  EXPECT_FALSE(admit_lookup(budgets, limits, c, t0 + 1s));  // full, and nobody refilled yet
  EXPECT_TRUE(admit_lookup(budgets, limits, c, t0 + 10s));  // a and b are forgotten
  EXPECT_LE(budgets.size(), 2u);
}

TEST(LookupStore, PersistsNewestAndExpires) {
  tavro::test::TempDir dir;
  auto path = dir.path / "records.sqlite";
  net::relay::Key k1{}, k2{}, k3{};
  k1[0] = 1;
  k2[0] = 2;
  k3[0] = 3;
  std::vector<uint8_t> r1{1}, r1b{2}, r2{3};
  {
    auto store = open_lookup_store(path, 2);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(put_record(*store, k1, 5, 1000, r1, 0).value(), PutOutcome::stored);
    EXPECT_EQ(put_record(*store, k1, 5, 1000, r1b, 0).value(), PutOutcome::not_newer);
    EXPECT_EQ(put_record(*store, k1, 4, 1000, r1b, 0).value(), PutOutcome::not_newer);
    EXPECT_EQ(put_record(*store, k2, UINT64_MAX, 500, r2, 0).value(), PutOutcome::stored);
    EXPECT_EQ(put_record(*store, k3, 1, 1000, r2, 0).value(), PutOutcome::full);
  }
  auto store = open_lookup_store(path, 2);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->records, 2u);
  EXPECT_EQ(get_record(*store, k1, 0).value(), std::optional(r1));
  EXPECT_EQ(put_record(*store, k2, UINT64_MAX - 1, 2000, r1, 0).value(), PutOutcome::not_newer);  // unsigned order
  EXPECT_EQ(get_record(*store, k2, 600).value(), std::nullopt);  // expired: hidden before it is swept
  EXPECT_EQ(remove_expired(*store, 600).value(), 1u);
  EXPECT_EQ(store->records, 1u);
  EXPECT_EQ(put_record(*store, k3, 1, 1000, r2, 0).value(), PutOutcome::stored);
  EXPECT_EQ(get_record(*store, k1, 0).value(), std::optional(r1));
}

TEST(LookupStore, AFullStoreMakesRoomOnlyByDroppingExpiredRecords) {
  tavro::test::TempDir dir;
  auto store = open_lookup_store(dir.path / "records.sqlite", 2);
  ASSERT_TRUE(store) << store.error();
  net::relay::Key k1{1}, k2{2}, k3{3}, k4{4};
  std::vector<uint8_t> r{1};
  ASSERT_EQ(put_record(*store, k1, 1, 1000, r, 0).value(), PutOutcome::stored);
  ASSERT_EQ(put_record(*store, k2, 1, 500, r, 0).value(), PutOutcome::stored);
  EXPECT_EQ(put_record(*store, k3, 1, 1000, r, 600).value(), PutOutcome::stored) << "k2 had expired";
  EXPECT_FALSE(has_record(*store, k2).value());
  EXPECT_EQ(put_record(*store, k4, 1, 1000, r, 600).value(), PutOutcome::full) << "both left are fresh";
  EXPECT_TRUE(has_record(*store, k1).value());
  EXPECT_TRUE(has_record(*store, k3).value());
}

// Two relays on one file: every write lands, none fails as "database is
// locked", and a record never goes back to an older sequence number.
TEST(LookupStore, TwoWritersShareOneFile) {
  tavro::test::TempDir dir;
  auto path = dir.path / "records.sqlite";
  auto a = open_lookup_store(path, 1000);
  auto b = open_lookup_store(path, 1000);
  ASSERT_TRUE(a && b);
  std::atomic<int> failures{0};
  auto write = [&](LookupStore& store, uint8_t first) {
    for (uint64_t seq = 1; seq <= 300; ++seq) {
      net::relay::Key key{first, uint8_t(seq % 20)};
      if (!put_record(store, key, seq, 1000, std::vector<uint8_t>{uint8_t(seq)}, 0)) ++failures;
      net::relay::Key shared{9};
      if (!put_record(store, shared, seq * 2 + first, 1000, std::vector<uint8_t>{first}, 0)) ++failures;
    }
  };
  std::thread one([&] { write(*a, 1); });
  std::thread two([&] { write(*b, 2); });
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
  // The shared key holds the largest sequence either wrote: 602, by b.
  EXPECT_EQ(get_record(*a, net::relay::Key{9}, 0).value(), std::optional(std::vector<uint8_t>{2}));
}

TEST(LookupSequence, WithinADayOfTheRecordsTimeInMilliseconds) {
  const uint64_t t = 1'800'000'000;
  EXPECT_TRUE(sequence_in_window(1, t));
  EXPECT_TRUE(sequence_in_window(t * 1000, t));
  EXPECT_TRUE(sequence_in_window(t * 1000 + 86'400'000, t));
  EXPECT_FALSE(sequence_in_window(t * 1000 + 86'400'001, t));
  EXPECT_FALSE(sequence_in_window(UINT64_MAX, t));
  EXPECT_FALSE(sequence_in_window(UINT64_MAX, UINT64_MAX));
}

TEST_F(LookupTest, AHugeSequenceNumberIsRefused) {
  start_lookup();
  auto now = unix_now();
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, UINT64_MAX, now)))), 400);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, now * 1000, now)))), 204);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, now * 1000 + 1, now)))), 204)
      << "the key was not locked out";
}

TEST_F(LookupTest, NewKeysPerSourceHaveADailyQuota) {
  auto config = lookup_config();
  config.lookup->new_keys_per_day = 2;
  start(config);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, 1)))), 204);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(2), signed_record(2, 1)))), 204);
  EXPECT_EQ(status_of(exchange(put_request(key_hex(3), signed_record(3, 1)))), 429);
  // Known keys are refreshed as often as the request rate allows.
  EXPECT_EQ(status_of(exchange(put_request(key_hex(1), signed_record(1, 2)))), 204);
  // Another source has its own quota.
  EXPECT_EQ(status_of(exchange(put_request(key_hex(3), signed_record(3, 1)), "127.8.0.1")), 204);
  EXPECT_EQ(status_of(exchange(get_request(key_hex(3)))), 200);
}

// SQLite creates a missing database file but not a missing directory, so opening under "missing"
// has to fail.
TEST(LookupStore, UnopenableFileIsAnError) {
  tavro::test::TempDir dir;
  auto store = open_lookup_store(dir.path / "missing" / "records.sqlite", 10);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("could not open the lookup store"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace tavro::relay::testing
