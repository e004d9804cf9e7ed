// Whole-transfer figures for the endpoint, between two processes on loopback.
//
//   endpoint_bench receive PORT                      accept forever; answer each stream with its byte count
//   endpoint_bench send PORT ID_HEX BYTES STREAMS    send BYTES split over STREAMS streams; print MB/s
//   endpoint_bench handshakes PORT ID_HEX COUNT      COUNT fresh connections; print first, median, p99
//
// Every mode prints one JSON line; `send` and `receive` also report CPU seconds
// and resident memory (peak, and sampled through the run).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "endpoint/endpoint.hpp"

using namespace tavro::net;
using namespace std::chrono_literals;

namespace {

constexpr const char* bench_alpn = "bench/1";

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  // The second field of statm is the resident size in pages, so 1000 pages of 4096 bytes give 1000
  // * 4 = 4000 KiB.
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the highest value since the process started, so it never
  // falls between two calls.
  return ru.ru_maxrss;
}

// Samples resident memory every 200 ms while alive.
struct RssSampler {
  std::atomic<bool> stop{false};
  std::vector<long> samples;
  // Declared last because members are initialised in order: the thread reads stop and writes
  // samples as soon as it starts, so both must exist before it.
  std::thread thread{[this] {
    while (!stop) {
      samples.push_back(rss_kib());
      std::this_thread::sleep_for(200ms);
    }
  }};
  // Must be called once before the sampler is destroyed, since destroying a joinable thread ends
  // the program. The join also makes it possible to read samples without a lock.
  std::string summary() {
    stop = true;
    thread.join();
    std::string s = "[";
    // Thins a long run to a handful of values: 100 samples give step 12 and 9 printed values.
    // Below 8 samples the division gives 0, and the max keeps the loop moving.
    size_t step = std::max<size_t>(1, samples.size() / 8);
    for (size_t i = 0; i < samples.size(); i += step) s += fmt::format("{}{}", i ? "," : "", samples[i] / 1024);
    return s + "]";
  }
};

EndpointConfig config_for(uint8_t seed, uint16_t port) {
  EndpointConfig c;
  c.secret_key.fill(seed);
  c.alpns = {bench_alpn};
  c.bind_address = asio::ip::make_address("127.0.0.1");
  c.port = port;
  c.local_discovery = false;
  // Knobs for trying ack frequency and pacing: BENCH_ACK_THRESHOLD, BENCH_PACING=0.
  if (const char* v = std::getenv("BENCH_ACK_THRESHOLD")) c.ack_threshold = std::stoul(v);
  if (const char* v = std::getenv("BENCH_PACING")) c.pacing = std::string(v) != "0";
  return c;
}

// Runs one task to its end on the calling thread. The optional wrapper gives co_spawn a
// default-constructible result type even where T has no default constructor. An exception from the
// task is rethrown in the handler and leaves through io.run().
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  asio::co_spawn(io, wrap(std::move(task)), [&](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  // A context that has run out of work stays stopped, and the next run() would return at once
  // without this; handshakes() calls here once per connection.
  io.restart();
  return std::move(*out);
}

// Coroutines take their state as parameters: a lambda's captures would die
// with the lambda object, before the coroutine finishes.
asio::awaitable<void> drain_stream(Stream s) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  double cpu0 = cpu_seconds();
  for (;;) {
    auto r = co_await s.read_some(std::span(buf));
    // End of stream and a read error both leave the loop; the sender tells them apart by comparing
    // the count.
    if (!r) break;
    total += *r;
  }
  // The count goes out as 8 raw bytes in native byte order, which suits two processes on one
  // machine.
  co_await s.write_all(std::span(reinterpret_cast<const uint8_t*>(&total), 8));
  co_await s.finish();
  // Only streams of 256 MiB or more are reported. The CPU figure is for the whole process, so
  // streams drained at the same time show up in each other's numbers.
  if (total >= (256ull << 20))
    fmt::print(stderr, "{{\"receiver_bytes\":{},\"receiver_cpu_s\":{:.2f},\"receiver_rss_MiB\":{},\"receiver_peak_rss_MiB\":{}}}\n",
               total, cpu_seconds() - cpu0, rss_kib() / 1024, peak_rss_kib() / 1024);
}

asio::awaitable<void> serve_connection(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    // Each stream gets its own detached coroutine, so the loop can accept the next one while this
    // one is still being drained.
    asio::co_spawn(co_await asio::this_coro::executor, drain_stream(std::move(*s)), asio::detached);
  }
}

// Holds the endpoint by reference; receive() keeps it on its stack until io.run() returns.
asio::awaitable<void> accept_loop(Endpoint& ep) {
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(std::move(*conn)), asio::detached);
  }
}

int receive(uint16_t port) {
  auto ep = Endpoint::bind(config_for(1, port));
  if (!ep) {
    fmt::print(stderr, "{}\n", ep.error().message);
    return 1;
  }
  fmt::print("{{\"id\":\"{}\"}}\n", to_hex(ep->id()));
  // Stdout is fully buffered when piped, and io.run() below blocks, so a script waiting for the id
  // would not see it without the flush.
  std::fflush(stdout);
  asio::io_context io;
  asio::co_spawn(io, accept_loop(*ep), asio::detached);
  io.run();
  return 0;
}

// The connection and the counter are references into send(), which stays in io.run() until these
// coroutines are finished.
asio::awaitable<void> send_stream(Connection& conn, uint64_t bytes, std::atomic<int>& left) {
  auto s = co_await conn.open_bi();
  if (!s) {
    fmt::print(stderr, "{}\n", s.error().message);
    co_return;
  }
  std::vector<uint8_t> buf(1 << 20);
  randombytes_buf(buf.data(), buf.size());
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - sent));
    auto w = co_await s->write_all(std::span(buf).first(n));
    if (!w) {
      fmt::print(stderr, "{}\n", w.error().message);
      co_return;
    }
    sent += n;
  }
  // Must come before the read: the receiver answers only after it sees the end of the stream, so
  // reading first would leave both sides waiting.
  co_await s->finish();
  auto ack = co_await s->read_exact(8);
  if (!ack || *reinterpret_cast<const uint64_t*>(ack->data()) != bytes) {
    fmt::print(stderr, "short transfer\n");
    co_return;
  }
  // Reached only on success. An early return above leaves the counter over zero, which send()
  // turns into exit code 1.
  --left;
}

int send(uint16_t port, NodeId id, uint64_t bytes, int streams) {
  auto ep = Endpoint::bind(config_for(2, 0));
  if (!ep) return 1;
  asio::io_context io;
  NodeAddress target{id, {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
  auto conn = run_on(io, ep->connect(target, bench_alpn));
  if (!conn) {
    fmt::print(stderr, "{}\n", conn.error().message);
    return 1;
  }
  RssSampler rss;
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<int> left = streams;
  uint64_t per_stream = bytes / static_cast<uint64_t>(streams);
  for (int i = 0; i < streams; ++i) asio::co_spawn(io, send_stream(*conn, per_stream, left), asio::detached);
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  double gib = static_cast<double>(bytes) / double(1ull << 30);
  fmt::print("{{\"bytes\":{},\"streams\":{},\"seconds\":{:.3f},\"MBps\":{:.1f},\"sender_cpu_s_per_GiB\":{:.2f},"
             "\"sender_rss_MiB_samples\":{},\"sender_peak_rss_MiB\":{}}}\n",
             bytes, streams, secs, static_cast<double>(bytes) / secs / 1e6, cpu / gib, rss.summary(),
             peak_rss_kib() / 1024);
  return left == 0 ? 0 : 1;
}

int handshakes(uint16_t port, NodeId id, int count) {
  auto ep = Endpoint::bind(config_for(3, 0));
  if (!ep) return 1;
  asio::io_context io;
  NodeAddress target{id, {{asio::ip::make_address("127.0.0.1"), port}}, std::nullopt};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto conn = run_on(io, ep->connect(target, bench_alpn));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!conn) {
      fmt::print(stderr, "{}\n", conn.error().message);
      return 1;
    }
    conn->close(0, "");
  }
  double first = ms.front();
  std::vector<double> warm(ms.begin() + 1, ms.end());
  std::sort(warm.begin(), warm.end());
  fmt::print("{{\"count\":{},\"first_ms\":{:.2f},\"median_ms\":{:.3f},\"p99_ms\":{:.3f}}}\n", count, first,
             warm[warm.size() / 2], warm[warm.size() * 99 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "receive" && argc == 3) return receive(static_cast<uint16_t>(std::stoi(argv[2])));
  if ((mode == "send" && argc == 6) || (mode == "handshakes" && argc == 5)) {
    auto id = node_id_from_hex(argv[3]);
    if (!id) return 2;
    uint16_t port = static_cast<uint16_t>(std::stoi(argv[2]));
    if (mode == "send") return send(port, *id, std::stoull(argv[4]), std::stoi(argv[5]));
    return handshakes(port, *id, std::stoi(argv[4]));
  }
  fmt::print(stderr, "usage: endpoint_bench receive PORT | send PORT ID BYTES STREAMS | handshakes PORT ID COUNT\n");
  return 2;
}
