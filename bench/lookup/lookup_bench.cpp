// Lookup service figures against a real `tavro-relay --lookup` process.
//   lookup_bench cert DIR                  writes ca.pem, cert.pem, key.pem
//   lookup_bench fill DB COUNT             COUNT signed records straight into the store
//   lookup_bench latency PORT CA N PID     N publishes and N lookups over HTTPS, each on a
//                                          new connection as devices make them; publish-to-
//                                          visible; the relay's resident memory
//   lookup_bench dns PORT ZONE N FILLED    N lookups of stored records through the relay's
//                                          DNS server (UDP, then TCP for a truncated answer),
//                                          each checked as devices check it
//   lookup_bench device PORT CA N FILLED   the same through a device's own code: its HTTPS
//                                          client, publish, and a lookup that checks the record

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_record.hpp"
#include "core/base/hex.hpp"
#include "core/lookup/https.hpp"
#include "core/lookup/record_over_dns.hpp"
#include "relay/lookup_store.hpp"
#include "tests/relay/relay_test_client.hpp"
#include "tests/support/relay_test_cert.hpp"

namespace {

using namespace tavro;
using Clock = std::chrono::steady_clock;

// Times a running relay's lookup service through three paths: raw HTTPS requests, DNS queries and
// the device's own client code. The store is filled beforehand by a separate mode, and the two
// sides share nothing but numbering: record n has the same key in each mode, so a lookup can
// derive the id of a stored record from its number. The filled count passed to the measuring modes
// must therefore match the store. Fresh publishes use numbers from that count upwards, while
// lookups of stored records stay below it.
uint64_t unix_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Writes n in little-endian order into the first 8 bytes, so 300 gives 0x2C, 0x01 and then zeros.
// Different numbers therefore give different seeds, and the same number gives the same key in a
// later process.
std::array<uint8_t, 32> seed_for(uint64_t n) {
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 8; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return seed;
}

// A record as a device behind a NAT publishes it: a home relay and one
// public address.
std::pair<PeerId, std::vector<uint8_t>> record_for(uint64_t n, uint64_t seq) {
  auto seed = seed_for(n);
  AddressRecord r;
  std::array<uint8_t, 64> secret;
  crypto_sign_seed_keypair(r.addr.id.bytes.data(), secret.data(), seed.data());
  r.addr.addrs.push_back({TransportAddress::Relay{"https://relay.example.org/"}});
  SocketAddress ip;
  // Only the low 16 bits of n reach the address: n = 258 gives 8.8.1.2. Addresses repeat after
  // 65536 records, but the keys do not.
  ip.ip = {8, 8, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  ip.port = 41641;
  r.addr.addrs.push_back({TransportAddress::Ip{ip}});
  r.seq = seq;
  r.time = unix_now();
  // Signed with the same seed that produced the id above, so the signature matches the key the
  // record is stored under.
  return {r.addr.id, sign_record(r, seed).value()};
}

// The body is binary and may hold zero bytes, which is why it is appended by range and its length
// is sent in the header.
std::string put_request(const PeerId& id, const std::vector<uint8_t>& body) {
  auto request = fmt::format("PUT /lookup/{} HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n",
                             id.to_string(), body.size());
  request.append(body.begin(), body.end());
  return request;
}

std::string get_request(const PeerId& id) {
  return fmt::format("GET /lookup/{} HTTP/1.1\r\nHost: localhost\r\n\r\n", id.to_string());
}

// A new client for each call puts connection set-up inside the caller's timing. A failed read
// becomes an empty string, which fails the callers' checks for a status line or a body.
std::string exchange(uint16_t port, const std::string& ca, const std::string& request) {
  relay::testing::TestClient client(port, ca);
  client.write(request);
  return client.read_to_end().value_or("");
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_percentiles(const char* what, std::vector<double> v) {
  // Works on a copy and needs at least one value. For 1000 values p50 is index 500 and p99 is
  // index 990.
  std::sort(v.begin(), v.end());
  fmt::print("{}: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} requests)\n", what, v[v.size() / 2],
             v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), v.size());
}

// Reads another process's resident size. The number after the label is already in KiB, and stol
// skips the blanks before it and stops at the unit. A process that is gone gives -1.
long rss_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

int fill(const std::string& db, uint64_t count) {
  auto store = relay::open_lookup_store(db, count + 1000).value();
  for (uint64_t n = 0; n < count; ++n) {
    auto [id, bytes] = record_for(n, 1);
    relay::put_record(store, id.bytes, 1, unix_now(), bytes, 0).value();
  }
  fmt::print("filled {} with {} records\n", db, store.records);
  return 0;
}

int latency(uint16_t port, const std::string& ca, int n, int pid, uint64_t filled) {
  fmt::print("relay resident memory before: {} KiB\n", rss_kib(pid));
  std::vector<double> puts, gets, visible;
  // Time-based because a repeated run publishes under the same keys: a run that starts in a later
  // second carries a higher number than the records left by the one before.
  const uint64_t seq = static_cast<uint64_t>(unix_now()) * 1000;
  for (int i = 0; i < n; ++i) {
    // Numbers from filled upwards do not touch the stored records: with 1000 filled, the first
    // publish is record 1000. Signing is done before the clock starts.
    auto [id, bytes] = record_for(filled + static_cast<uint64_t>(i), seq);
    auto t0 = Clock::now();
    auto answer = exchange(port, ca, put_request(id, bytes));
    auto t1 = Clock::now();
    if (!answer.starts_with("HTTP/1.1 204")) {
      fmt::print(stderr, "publish failed: {}\n", answer.substr(0, 40));
      return 1;
    }
    // Published: a lookup from another connection sees it at once.
    auto got = exchange(port, ca, get_request(id));
    auto t2 = Clock::now();
    // The record is the response body, so comparing the tail checks it byte for byte without
    // parsing the headers.
    if (!got.ends_with(std::string(bytes.begin(), bytes.end()))) {
      fmt::print(stderr, "lookup did not see the record\n");
      return 1;
    }
    puts.push_back(ms(t1 - t0));
    // Runs from before the PUT to after the GET, so it covers two connections.
    visible.push_back(ms(t2 - t0));
  }
  for (int i = 0; i < n; ++i) {
    // Strides through the store so that neighbouring lookups hit distant records: with 1000 filled
    // the order is 0, 919, 838. The stride is prime, so no record repeats before all were visited
    // unless filled is a multiple of 7919. The max avoids a remainder by zero.
    auto [id, bytes] = record_for(static_cast<uint64_t>(i) * 7919 % std::max<uint64_t>(filled, 1), 1);
    auto t0 = Clock::now();
    auto got = exchange(port, ca, get_request(id));
    gets.push_back(ms(Clock::now() - t0));
    // With an empty store the lookups are still timed, but a miss is then expected and accepted.
    if (filled > 0 && !got.starts_with("HTTP/1.1 200")) {
      fmt::print(stderr, "lookup of a stored record failed: {}\n", got.substr(0, 40));
      return 1;
    }
  }
  print_percentiles("publish (new TLS connection + PUT)", puts);
  print_percentiles("lookup (new TLS connection + GET)", gets);
  print_percentiles("publish-to-visible (PUT, then GET on a new connection)", visible);
  fmt::print("relay resident memory after: {} KiB\n", rss_kib(pid));
  return 0;
}

int dns_latency(uint16_t port, const std::string& zone, int n, uint64_t filled) {
  if (filled == 0) {
    fmt::print(stderr, "dns: the store needs records\n");
    return 1;
  }
  asio::io_context io;
  SocketAddress server;
  server.ip = {127, 0, 0, 1};
  server.port = port;
  std::vector<double> lookups;
  for (int i = 0; i < n; ++i) {
    auto [id, bytes] = record_for(static_cast<uint64_t>(i) * 7919 % filled, 1);
    auto t0 = Clock::now();
    auto done = asio::co_spawn(io, lookup_record_over_dns(io.get_executor(), server, zone, id), asio::use_future);
    io.restart();
    io.run();
    auto found = done.get();
    lookups.push_back(ms(Clock::now() - t0));
    if (!found || !*found) {
      fmt::print(stderr, "DNS lookup of a stored record failed: {}\n", found ? "no record" : found.error().text());
      return 1;
    }
  }
  print_percentiles("lookup through DNS (UDP query, TCP after a truncated answer, record verified)", lookups);
  return 0;
}

// What a device does: publish through its HTTPS client, and look a record
// up as connecting does (fetch, check the signature, keep the newest).
asio::awaitable<int> device_figures(std::shared_ptr<net::HttpsClient> https, net::RelayUrl service, int n,
                                    uint64_t filled) {
  using namespace std::chrono_literals;
  auto executor = co_await asio::this_coro::executor;
  std::vector<LookupSource> sources = {https_lookup_source(https, service, 10s)};
  std::vector<double> puts, gets, visible;
  const uint64_t seq = static_cast<uint64_t>(unix_now()) * 1000 + 1;
  for (int i = 0; i < n; ++i) {
    // The offset keeps these keys apart from those of the latency mode, which start at filled, as
    // long as that mode publishes no more than a million records.
    auto [id, bytes] = record_for(filled + 1'000'000 + static_cast<uint64_t>(i), seq);
    auto t0 = Clock::now();
    auto stored = co_await publish_record(https, service, id, bytes, 10s);
    auto t1 = Clock::now();
    // An answer other than stored is also a failure, because the lookup below would then find a
    // different sequence number.
    if (!stored || *stored != PublishAnswer::stored) {
      fmt::print(stderr, "publish failed: {}\n", stored ? "not newer" : stored.error().text());
      co_return 1;
    }
    auto found = co_await resolve_address(executor, sources, id);
    auto t2 = Clock::now();
    // Comparing the sequence number proves that this is the record just published and not one left
    // from an earlier run.
    if (!found.record || found.record->seq != seq) {
      fmt::print(stderr, "lookup did not find the record\n");
      co_return 1;
    }
    puts.push_back(ms(t1 - t0));
    visible.push_back(ms(t2 - t0));
  }
  // With nothing filled the loop is skipped, which also avoids the remainder by zero in its body.
  for (int i = 0; filled > 0 && i < n; ++i) {
    auto [id, bytes] = record_for(static_cast<uint64_t>(i) * 7919 % filled, 1);
    auto t0 = Clock::now();
    auto found = co_await resolve_address(executor, sources, id);
    gets.push_back(ms(Clock::now() - t0));
    if (!found.record) {
      fmt::print(stderr, "lookup of a stored record failed\n");
      co_return 1;
    }
  }
  print_percentiles("device publish (HTTPS client, new connection + PUT)", puts);
  // Percentiles index into the values, so the line is left out when no lookup was made.
  if (!gets.empty()) print_percentiles("device lookup (new connection + GET + signature check)", gets);
  print_percentiles("device publish-to-visible (publish, then lookup)", visible);
  co_return 0;
}

int device(uint16_t port, const std::string& ca, int n, uint64_t filled) {
  auto https = net::HttpsClient::start(ca);
  if (!https) {
    fmt::print(stderr, "{}\n", https.error().text());
    return 1;
  }
  auto service = net::parse_relay_url(fmt::format("https://localhost:{}/", port)).value();
  asio::io_context io;
  auto done = asio::co_spawn(io, device_figures(*https, service, n, filled), asio::use_future);
  // Runs the whole measurement on this thread and returns once the coroutine is done, so the
  // future is ready on the next line.
  io.run();
  return done.get();
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first key is made. A repeated call returns 1, so only a negative result
  // is a failure.
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 3 && args[1] == "cert") {
    tavro::test::make_test_certificate(args[2]);
    return 0;
  }
  // The program name is args[0], so each size tested here is one more than the words the user
  // types.
  if (args.size() == 4 && args[1] == "fill") return fill(args[2], std::stoull(args[3]));
  if (args.size() == 7 && args[1] == "latency")
    return latency(static_cast<uint16_t>(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoi(args[5]),
                   std::stoull(args[6]));
  if (args.size() == 6 && args[1] == "dns")
    return dns_latency(static_cast<uint16_t>(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoull(args[5]));
  if (args.size() == 6 && args[1] == "device")
    return device(static_cast<uint16_t>(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoull(args[5]));
  fmt::print(stderr,
             "usage: lookup_bench cert DIR | fill DB COUNT | latency PORT CA N PID FILLED | dns PORT ZONE N FILLED | "
             "device PORT CA N FILLED\n");
  return 2;
}
