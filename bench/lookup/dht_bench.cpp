// Lookup figures through a lab DHT: NODES libtorrent nodes on loopback (a
// private DHT, never the public one), records published as a device does
// (BEP 44 item signed with the device key) and looked up as connecting
// does (search to its end, then the record's own check).
//   dht_bench NODES N

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/lookup/address_lookup.hpp"
#include "core/lookup/address_record.hpp"
#include "core/dht/lookup.hpp"
#include "core/dht/session.hpp"
#include "core/lookup/record_signer.hpp"
#include "tests/support/run_here.hpp"

namespace {

using namespace tavro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavro::test::run_here;

// Builds a private DHT of nodes inside this process and times publishing and looking up signed
// records in it. All nodes must know at least one other before the clocks matter. The first pass
// publishes each record through one node and looks it up through the next, which gives the publish
// and publish-to-visible times; the second pass only looks up the records stored by the first.
// Device keys are derived from an index, so the second pass can rebuild an id without keeping it.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_percentiles(const char* what, std::vector<double> v) {
  // Sorts its own copy, so the caller's order is kept. The input must not be empty. With 200
  // values p99 is index 198.
  std::sort(v.begin(), v.end());
  fmt::print("{}: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} requests)\n", what, v[v.size() / 2],
             v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back(), v.size());
}

struct Device {
  PeerId id;
  std::array<std::uint8_t, 32> seed{};
};

// The low 16 bits of n go into the first two seed bytes, so n = 300 gives 0x2C and 0x01. The same
// n gives the same identity, and indexes 65536 apart share one.
Device device_for(int n) {
  Device d;
  d.seed.fill(0x33);
  d.seed[0] = static_cast<std::uint8_t>(n);
  d.seed[1] = static_cast<std::uint8_t>(n >> 8);
  std::array<std::uint8_t, 64> secret;
  // Writes the public key straight into the id. The expanded secret is dropped because the signer
  // is made from the seed.
  crypto_sign_seed_keypair(d.id.bytes.data(), secret.data(), d.seed.data());
  return d;
}

int bench(int count, int n) {
  std::vector<std::shared_ptr<DhtSession>> nodes;
  DhtOptions first;
  // Port 0 lets the system choose, so the real port has to be read back before the other nodes can
  // be pointed at this one.
  first.listen = "127.0.0.10:0";
  first.private_network = true;
  nodes.push_back(DhtSession::start(first).value());
  while (!nodes[0]->port()) std::this_thread::sleep_for(10ms);
  for (int i = 1; i < count; ++i) {
    DhtOptions options = first;
    // Each node has its own loopback address: i = 1 listens on 127.0.0.11. The last octet limits i
    // to 245.
    options.listen = fmt::format("127.0.0.{}:0", 10 + i);
    options.bootstrap = {fmt::format("127.0.0.10:{}", *nodes[0]->port())};
    nodes.push_back(DhtSession::start(options).value());
  }
  auto joined_from = Clock::now();
  while (!std::all_of(nodes.begin(), nodes.end(), [&](const auto& node) { return node->known_nodes() >= 1; })) {
    if (Clock::now() - joined_from > 120s) {
      fmt::print(stderr, "the lab DHT did not form\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  fmt::print("lab DHT of {} nodes formed in {:.0f} ms\n", count, ms(Clock::now() - joined_from));

  std::vector<double> puts, visible, gets;
  // One sequence number serves the whole run; the lookup compares against it to prove that it got
  // the record just published.
  const std::uint64_t seq = static_cast<std::uint64_t>(millis_since_1970());
  for (int i = 0; i < n; ++i) {
    auto device = device_for(i);
    auto signer = RecordSigner::make(device.seed).value();
    AddressRecord record{NodeAddress{device.id, {{TransportAddress::Relay{"https://relay.example.org/"}}}}, seq,
                         seconds_since_1970()};
    auto bytes = signer->sign(record).value();
    auto& publisher = nodes[static_cast<size_t>(i) % nodes.size()];
    // The neighbour in the ring: with 4 nodes, i = 3 publishes through node 3 and reads through
    // node 0. With two or more nodes the reader is never the publisher.
    auto& reader = nodes[static_cast<size_t>(i + 1) % nodes.size()];
    // Key derivation and the signing above stay outside the timed part.
    auto t0 = Clock::now();
    auto stored = run_here([&](asio::any_io_executor ex) {
      return dht_publish_target(publisher, ex, 30s).publish(device.id, bytes, seq, signer);
    });
    auto t1 = Clock::now();
    if (!stored) {
      fmt::print(stderr, "publish failed: {}\n", stored.error().text());
      return 1;
    }
    auto found = run_here([&](asio::any_io_executor ex) {
      return resolve_address(ex, {dht_lookup_source(reader, ex, 30s)}, device.id);
    });
    auto t2 = Clock::now();
    if (!found.record || found.record->seq != seq) {
      fmt::print(stderr, "lookup did not find the record: {}\n", found.problems.empty() ? "" : found.problems[0]);
      return 1;
    }
    puts.push_back(ms(t1 - t0));
    // Counted from the start of the publish, so it includes the publish time as well as the
    // lookup.
    visible.push_back(ms(t2 - t0));
  }
  for (int i = 0; i < n; ++i) {
    // Visits the records out of publishing order: n = 10 gives 0, 7, 4, 1 and so on. Each is
    // visited once unless n is a multiple of 7. The remainder keeps the index among those already
    // published.
    auto device = device_for(i * 7 % n);
    auto& reader = nodes[static_cast<size_t>(i + 2) % nodes.size()];
    auto t0 = Clock::now();
    auto found = run_here([&](asio::any_io_executor ex) {
      return resolve_address(ex, {dht_lookup_source(reader, ex, 30s)}, device.id);
    });
    gets.push_back(ms(Clock::now() - t0));
    if (!found.record) {
      fmt::print(stderr, "lookup of a stored record failed\n");
      return 1;
    }
  }
  print_percentiles("lab DHT publish (search for the closest nodes + put)", puts);
  print_percentiles("lab DHT lookup (search to its end + record check)", gets);
  print_percentiles("lab DHT publish-to-visible (publish, then lookup from another node)", visible);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc != 3) {
    fmt::print(stderr, "usage: dht_bench NODES N\n");
    return 2;
  }
  return bench(std::stoi(argv[1]), std::stoi(argv[2]));
}
