// Client side of the relay bench: holds many idle authenticated clients, or
// pushes bytes from one raw client to another through a tavro-relay process,
// and reads that process's memory and CPU time from /proc.
//
//   relay_bench cert DIR                          writes ca.pem, cert.pem, key.pem
//   relay_bench idle PORT CA COUNT RELAY_PID      resident memory with COUNT idle clients
//   relay_bench throughput PORT CA BYTES RELAY_PID [DATAGRAM]
//   relay_bench handshakes PORT CA RELAY_PID      honest clients connecting while 316
//                                                 addresses hold 32 unproven connections each
//   relay_bench flood PORT CA FLOODERS RELAY_PID  an honest pair's round trip and
//                                                 throughput while FLOODERS clients
//                                                 send one-byte Sends and Pings

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/relay/handshake_flood.hpp"
#include "tests/relay/relay_test_client.hpp"
#include "tests/support/relay_test_cert.hpp"

using namespace tavro::relay::testing;

namespace {

long rss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int idle(uint16_t port, const std::string& ca, int count, int pid) {
  long before = rss_kib(pid);
  std::vector<std::unique_ptr<TestClient>> clients;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<TestClient>(port, ca);
    Seed seed{};
    seed[0] = uint8_t(i);
    seed[1] = uint8_t(i >> 8);
    seed[2] = 0xB1;
    auto welcome = c->authenticate(seed);
    if (!welcome || welcome->type != uint8_t(wire::FrameType::welcome)) {
      fmt::print(stderr, "client {} was not welcomed\n", i);
      return 1;
    }
    clients.push_back(std::move(c));
  }
  auto connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = rss_kib(pid);
  fmt::print("idle clients: {}\n", count);
  fmt::print("relay resident memory: {:.1f} MiB before, {:.1f} MiB with the clients ({:.1f} KiB per client)\n",
             before / 1024.0, after / 1024.0, double(after - before) / count);
  fmt::print("connect + TLS + upgrade + auth, one after another: {:.2f} ms per client\n", connect_s * 1000 / count);
  return 0;
}

int throughput(uint16_t port, const std::string& ca, uint64_t total, int pid, size_t size) {
  TestClient sender(port, ca), receiver(port, ca);
  auto a = seed_of(0xA1), b = seed_of(0xB2);
  if (!sender.authenticate(a) || !receiver.authenticate(b)) return 1;
  auto to = key_of_seed(b);
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    while (got < total) {
      auto f = receiver.read_frame(std::chrono::seconds(30));
      if (!f) return;
      if (f->type == uint8_t(wire::FrameType::recv)) got += f->payload.size() - 32;
    }
  });
  // Several frames per TLS write, as a client batching QUIC datagrams would.
  auto frame = *wire::encode_send(to, std::vector<uint8_t>(size, 0x5A));
  std::vector<uint8_t> batch;
  while (batch.size() < 64 * 1024) batch.insert(batch.end(), frame.begin(), frame.end());
  uint64_t per_batch = (batch.size() / frame.size()) * size;
  double cpu0 = cpu_seconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  // At most a window ahead of the receiver, below the relay's queue limit,
  // so the figure is forwarding speed and not how fast the relay drops.
  constexpr uint64_t window = 2 * 1024 * 1024;
  while (sent < total) {
    while (sent > got.load() + window) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!sender.write(batch)) return 1;
    sent += per_batch;
  }
  reader.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds(pid) - cpu0;
  double gib = double(got.load()) / double(1ull << 30);
  fmt::print("datagram size: {} bytes\n", size);
  fmt::print("forwarded: {:.3f} GiB of {:.3f} GiB sent in {:.2f} s: {:.0f} MB/s\n", gib, double(sent) / double(1ull << 30),
             seconds, double(got.load()) / seconds / 1e6);
  fmt::print("relay CPU: {:.2f} s, {:.2f} CPU-seconds per GiB\n", cpu, cpu / gib);
  return got >= total ? 0 : 1;
}

// A flooding client: as fast as the relay reads, batches of one-byte Sends
// to its partner and Pings, each batch one TLS write; a second thread reads
// and discards whatever the relay sends back, so its queue never fills.
struct Flooder {
  std::unique_ptr<TestClient> client;
  std::thread writer, reader;
  std::atomic<uint64_t> frames{0};
};

struct PairFigures {
  double rtt_p50_ms = 0, rtt_p99_ms = 0, mb_per_s = 0;
};

// 500 round trips of a 1200-byte datagram A -> B -> A, then three seconds of
// 1200-byte datagrams A -> B at most 1 MiB ahead of the receiver.
PairFigures measure_pair(TestClient& a, TestClient& b) {
  PairFigures out;
  auto key_a = key_of_seed(seed_of(0xA1)), key_b = key_of_seed(seed_of(0xB2));
  auto packet = std::vector<uint8_t>(1200, 0x42);
  std::vector<double> rtts;
  for (int i = 0; i < 500; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!a.send_to(key_b, packet)) break;
    if (!read_frame_of_type(b, wire::FrameType::recv, std::chrono::seconds(5))) break;
    if (!b.send_to(key_a, packet)) break;
    if (!read_frame_of_type(a, wire::FrameType::recv, std::chrono::seconds(5))) break;
    rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (rtts.empty()) return out;
  std::sort(rtts.begin(), rtts.end());
  out.rtt_p50_ms = rtts[rtts.size() / 2];
  out.rtt_p99_ms = rtts[rtts.size() * 99 / 100];

  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto f = b.read_frame(std::chrono::milliseconds(200));
      if (f && f->type == uint8_t(wire::FrameType::recv)) got += f->payload.size() - 32;
      if (!f && b.closed()) return;
    }
  });
  auto frame = *wire::encode_send(key_b, packet);
  std::vector<uint8_t> batch;
  while (batch.size() < 16 * 1024) batch.insert(batch.end(), frame.begin(), frame.end());
  uint64_t per_batch = (batch.size() / frame.size()) * packet.size();
  uint64_t sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
    if (sent > got.load() + 1024 * 1024) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    if (!a.write(batch)) break;
    sent += per_batch;
  }
  uint64_t counted = got.load();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  reader.join();
  out.mb_per_s = double(counted) / seconds / 1e6;
  return out;
}

int handshakes(uint16_t port, const std::string& ca, int pid) {
  long before = rss_kib(pid);
  HandshakeFlood attack(port, 316, 32);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double cpu0 = cpu_seconds(pid);
  uint64_t opened0 = attack.opened;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> times;
  int failed = 0;
  // One honest client every 10 ms, each from an address of its own, as
  // devices behind their own routers.
  for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5); ++i) {
    std::this_thread::sleep_until(t0 + i * std::chrono::milliseconds(10));
    auto started = std::chrono::steady_clock::now();
    try {
      TestClient honest(port, ca, fmt::format("127.9.{}.{}", i / 250, 1 + i % 250));
      auto welcome = honest.authenticate(seed_of(uint8_t(i)));
      if (!welcome || welcome->type != uint8_t(wire::FrameType::welcome)) throw std::runtime_error("no welcome");
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    } catch (const std::exception&) {
      ++failed;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds(pid) - cpu0;
  std::sort(times.begin(), times.end());
  fmt::print("attacker: {:.0f} connections opened a second from 316 addresses\n",
             double(attack.opened - opened0) / seconds);
  fmt::print("honest clients: {} proved their key, {} failed", times.size(), failed);
  if (!times.empty()) fmt::print("; p50 {:.2f} ms, slowest {:.2f} ms", times[times.size() / 2], times.back());
  fmt::print("\nrelay: CPU {:.0f} %, resident memory {:.1f} MiB before, {:.1f} MiB under the attack\n",
             100 * cpu / seconds, before / 1024.0, rss_kib(pid) / 1024.0);
  return 0;
}

int flood(uint16_t port, const std::string& ca, int count, int pid) {
  TestClient a(port, ca), b(port, ca);
  if (!a.authenticate(seed_of(0xA1)) || !b.authenticate(seed_of(0xB2))) return 1;
  auto quiet = measure_pair(a, b);
  fmt::print("honest pair alone: round trip p50 {:.2f} ms, p99 {:.2f} ms; {:.1f} MB/s\n", quiet.rtt_p50_ms,
             quiet.rtt_p99_ms, quiet.mb_per_s);

  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < count; ++i) {
    auto f = std::make_unique<Flooder>();
    f->client = std::make_unique<TestClient>(port, ca);
    if (!f->client->authenticate(seed_of(uint8_t(0x10 + i)))) return 1;
    flooders.push_back(std::move(f));
  }
  std::atomic<bool> stop{false};
  for (int i = 0; i < count; ++i) {
    auto& f = *flooders[size_t(i)];
    auto partner = key_of_seed(seed_of(uint8_t(0x10 + (i ^ 1))));
    f.writer = std::thread([&f, &stop, partner] {
      auto send = *wire::encode_send(partner, std::vector<uint8_t>(1, 0x01));
      auto ping = wire::encode_ping(wire::PingData{});
      std::vector<uint8_t> batch;
      uint64_t in_batch = 0;
      while (batch.size() < 16 * 1024) {
        batch.insert(batch.end(), send.begin(), send.end());
        batch.insert(batch.end(), ping.begin(), ping.end());
        in_batch += 2;
      }
      while (!stop) {
        if (!f.client->write(batch)) return;
        f.frames += in_batch;
      }
    });
    f.reader = std::thread([&f, &stop] {
      while (!stop) {
        if (!f.client->read_frame(std::chrono::milliseconds(200)) && f.client->closed()) return;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu0 = cpu_seconds(pid);
  uint64_t frames0 = 0;
  for (auto& f : flooders) frames0 += f->frames;
  auto t0 = std::chrono::steady_clock::now();
  auto loud = measure_pair(a, b);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds(pid) - cpu0;
  uint64_t frames = 0;
  for (auto& f : flooders) frames += f->frames;
  fmt::print("honest pair beside {} flooders: round trip p50 {:.2f} ms, p99 {:.2f} ms; {:.1f} MB/s\n", count,
             loud.rtt_p50_ms, loud.rtt_p99_ms, loud.mb_per_s);
  fmt::print("flooders' frames written: {:.0f} a second in all; relay CPU {:.0f} %\n",
             double(frames - frames0) / seconds, 100 * cpu / seconds);
  stop = true;
  // A writer blocked on a full socket returns once its connection goes.
  for (auto& f : flooders) {
    f->reader.join();
    f->client->shutdown();
    f->writer.join();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() == 3 && args[1] == "cert") {
      tavro::test::make_test_certificate(args[2]);
      return 0;
    }
    if (args.size() == 6 && args[1] == "idle") {
      return idle(uint16_t(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoi(args[5]));
    }
    if ((args.size() == 6 || args.size() == 7) && args[1] == "throughput") {
      size_t size = args.size() == 7 ? std::stoul(args[6]) : 1200;
      return throughput(uint16_t(std::stoi(args[2])), args[3], std::stoull(args[4]), std::stoi(args[5]), size);
    }
    if (args.size() == 5 && args[1] == "handshakes") {
      return handshakes(uint16_t(std::stoi(args[2])), args[3], std::stoi(args[4]));
    }
    if (args.size() == 6 && args[1] == "flood") {
      return flood(uint16_t(std::stoi(args[2])), args[3], std::stoi(args[4]), std::stoi(args[5]));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "relay_bench: {}\n", e.what());
    return 1;
  }
  fmt::print(stderr,
             "usage: relay_bench cert DIR | idle PORT CA COUNT PID | throughput PORT CA BYTES PID [SIZE] | handshakes "
             "PORT CA PID "
             "| flood PORT CA FLOODERS PID\n");
  return 2;
}
