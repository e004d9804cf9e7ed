// Node figures on loopback, in one process: pairing round trips, latency of
// Content requests on a warm connection, and the resident memory of idle
// nodes.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/content/content.hpp"
#include "core/pairing/pairing.hpp"

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

// Runs two nodes in one process on a shared pool of two threads, while the main thread starts each
// operation and blocks for its result. One node makes the pairing codes and receives the texts,
// and the other redeems the codes and sends. The order matters: memory is read before the second
// node exists, and pairing comes before the sends that address the first node as a peer. Both
// nodes keep their files under one temporary folder, which is removed at the end of a successful
// run.
std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::shared_ptr<Node> start_node(asio::thread_pool& pool, const std::filesystem::path& dir, const char* name) {
  NodeConfig config;
  randombytes_buf(config.secret_key.data(), config.secret_key.size());
  config.device = DeviceInfo{name, DeviceKind::Linux};
  config.peers = PeerStore::load(dir / name / "peers.json").value();
  config.receive_folder = dir / name / "Tavro";
  config.bind_address = asio::ip::make_address("127.0.0.1");
  config.local_discovery = false;
  auto node = Node::start(pool.get_executor(), std::move(config)).value();
  install_content_receiver(node);
  node->serve();
  return node;
}

// Blocks until the pool has finished the task, so it is for threads outside the pool. The optional
// wrapper lets T be a type without a default constructor, and an exception from the task is
// rethrown by get().
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*asio::co_spawn(pool, wrapped(std::move(task)), asio::use_future).get());
}

// Takes p as a fraction and rounds the index down: 50 values at 0.99 give 48.51, so index 48, the
// second largest. The list must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int pairings = argc > 2 ? std::atoi(argv[2]) : 50;
  if (sodium_init() < 0) return 1;
  const auto dir = temp_folder();
  asio::thread_pool pool(2);

  const long rss_before = resident_kib();
  auto a = start_node(pool, dir, "a");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_one_idle = resident_kib();
  auto b = start_node(pool, dir, "b");
  auto a_codes = install_pairing(a);

  std::vector<double> pair_ms;
  for (int i = 0; i < pairings; ++i) {
    auto code = run(pool, make_code(a, a_codes)).value();
    auto t0 = Clock::now();
    auto paired = run(pool, pair(b, code.code));
    pair_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!paired) {
      fmt::print(stderr, "pairing failed: {}\n", paired.error().text());
      return 1;
    }
  }

  const std::string peer = a->id().to_string();
  if (!run(pool, send_text(b, peer, "warm-up", false))) return 1;
  std::vector<double> request_ms;
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    auto sent = run(pool, send_text(b, peer, "a short text", false));
    request_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!sent) {
      fmt::print(stderr, "send failed: {}\n", sent.error().text());
      return 1;
    }
  }

  fmt::print("pairing round trip over {} pairings: median {:.2f} ms, p99 {:.2f} ms\n", pairings,
             percentile(pair_ms, 0.5), percentile(pair_ms, 0.99));
  fmt::print("content request on a warm connection over {} requests: p50 {:.3f} ms, p99 {:.3f} ms\n", requests,
             percentile(request_ms, 0.5), percentile(request_ms, 0.99));
  fmt::print("resident memory: process before nodes {} KiB, with one idle node {} KiB (+{} KiB)\n", rss_before,
             rss_one_idle, rss_one_idle - rss_before);
  a->close();
  b->close();
  pool.join();
  std::filesystem::remove_all(dir);
  return 0;
}
