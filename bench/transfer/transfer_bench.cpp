// Sends files from this process to a receiver process on 127.0.0.1, both
// running the real node, and prints per-transfer bytes, seconds and MB/s and
// the peak resident memory of both processes.
//
//   transfer_bench PATH...                  one file after another
//   transfer_bench --resume-from N PATH...  the receiver first holds the first
//                                           N bytes of each file as its partial copy
//   transfer_bench --all-at-once PATH...    every path at once, one task each as
//                                           send_files starts them; prints the
//                                           total time and files per second
//   transfer_bench --receive SENDER_ID N PATH...  (the receiver, started by the sender)
//
// BENCH_DEBUG=1 logs the receiving node at debug level to stderr.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>

#include "core/files/file_source.hpp"
#include "core/files/receive_paths.hpp"
#include "core/transfer/transfer.hpp"
#include "core/node/transfer_id.hpp"

using namespace tavro;

namespace {

struct Options {
  std::uint64_t resume_from = 0;
  bool all_at_once = false;
  std::vector<std::string> paths;
};

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<Node> start(asio::thread_pool& pool, const std::filesystem::path& dir, std::array<std::uint8_t, 32> seed,
                            PeerId peer, const char* peer_name, NodeAddress peer_address) {
  std::vector<PairedPeer> peers(1);
  peers[0].id = peer;
  peers[0].device = DeviceInfo{peer_name, DeviceKind::Linux};
  peers[0].addr = std::move(peer_address);
  NodeConfig config;
  config.secret_key = seed;
  config.device = DeviceInfo{"bench", DeviceKind::Linux};
  config.peers = std::make_shared<PeerStore>(dir / "peers.json", std::move(peers));
  config.receive_folder = dir / "Tavro";
  config.bind_address = asio::ip::make_address("127.0.0.1");
  config.local_discovery = false;
  return Node::start(pool.get_executor(), std::move(config)).value();
}

// Copies the first `length` bytes of `path` to where this receiver keeps its
// partial copy of that file from `sender`, as an interrupted transfer would
// have left it.
void hold_partial_copy(const std::filesystem::path& receive_folder, const PeerId& sender, const std::string& path,
                       std::uint64_t length) {
  const auto facts = read_send_file_facts(path).value();
  const auto partial = partial_file_path(receive_folder, facts.resume_key, sender);
  std::filesystem::create_directories(partial.parent_path());
  std::ifstream in(path, std::ios::binary);
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(length, buffer.size()));
    in.read(buffer.data(), n);
    out.write(buffer.data(), in.gcount());
    if (in.gcount() != n) break;
    length -= static_cast<std::uint64_t>(n);
  }
}

int receive(const std::string& sender_hex, std::uint64_t resume_from, const std::vector<std::string>& paths) {
  if (std::getenv("BENCH_DEBUG")) {
    spdlog::set_default_logger(spdlog::stderr_color_mt("receiver"));
    spdlog::set_level(spdlog::level::debug);
  }
  const auto dir = temp_folder();
  asio::thread_pool pool(2);
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  PeerId sender = parse_peer_id(sender_hex).value();
  auto node = start(pool, dir, seed, sender, "sender", NodeAddress{sender, {}});
  install_file_receiver(node);
  node->serve();
  if (resume_from > 0)
    for (const auto& path : paths) hold_partial_copy(node->receive_folder(), sender, path, resume_from);
  std::uint16_t port = 0;
  for (const auto& t : node->address().addrs)
    if (auto* ip = std::get_if<TransportAddress::Ip>(&t.value)) port = ip->addr.port;
  fmt::print("READY {} {}\n", node->id().to_string(), port);
  std::fflush(stdout);
  // Every file is stored before the sender reads its answer, so the sender's
  // word that it is done is the end.
  std::string line;
  std::getline(std::cin, line);
  fmt::print("RSS {}\n", peak_rss_kib());
  std::fflush(stdout);
  node->close();
  pool.join();
  std::filesystem::remove_all(dir);
  return 0;
}

// Each file in turn; returns the number that failed.
int send_one_by_one(asio::thread_pool& pool, const std::shared_ptr<Node>& node, const PeerId& receiver,
                    const Options& options) {
  int failures = 0;
  for (const auto& path : options.paths) {
    const auto size = std::filesystem::file_size(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = asio::co_spawn(pool, send_file(node, receiver, path, new_transfer_id(), false), asio::use_future).get();
    const double seconds = seconds_since(t0);
    if (!outcome) {
      ++failures;
      fmt::print("{}: failed: {}\n", path, outcome.error().text());
      continue;
    }
    const auto sent = size - std::min(size, options.resume_from);
    fmt::print("{}: {} bytes ({} sent) in {:.3f} s = {:.1f} MB/s\n", path, size, sent, seconds,
               static_cast<double>(size) / seconds / 1e6);
  }
  return failures;
}

int send_all_at_once(asio::thread_pool& pool, const std::shared_ptr<Node>& node, const PeerId& receiver,
                     const Options& options) {
  std::uint64_t bytes = 0;
  for (const auto& path : options.paths) bytes += std::filesystem::file_size(path);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Result<void>>> outcomes;
  for (const auto& path : options.paths)
    outcomes.push_back(asio::co_spawn(pool, send_path(node, receiver, path, new_transfer_id()), asio::use_future));
  int failures = 0;
  for (auto& outcome : outcomes) {
    auto result = outcome.get();
    if (!result) {
      if (failures++ == 0) fmt::print("first failure: {}\n", result.error().text());
    }
  }
  const double seconds = seconds_since(t0);
  fmt::print("{} files, {} bytes, all at once: {:.3f} s = {:.0f} files/s, {:.1f} MB/s, {} failed\n",
             options.paths.size(), bytes, seconds, static_cast<double>(options.paths.size()) / seconds,
             static_cast<double>(bytes) / seconds / 1e6, failures);
  return failures;
}

int send(const Options& options, const char* self) {
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  PeerId me;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(me.bytes.data(), sk.data(), seed.data());

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::vector<std::string> args{self, "--receive", me.to_string(), std::to_string(options.resume_from)};
    args.insert(args.end(), options.paths.begin(), options.paths.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* from = fdopen(from_child[0], "r");
  char line[256] = {};
  if (std::fgets(line, sizeof line, from) == nullptr) return 1;
  char id_hex[65] = {};
  unsigned port = 0;
  if (std::sscanf(line, "READY %64s %u", id_hex, &port) != 2) return 1;
  PeerId receiver = parse_peer_id(id_hex).value();
  SocketAddress loopback{SocketAddress::Family::V4, {127, 0, 0, 1}, static_cast<std::uint16_t>(port)};
  NodeAddress addr{receiver, {TransportAddress{TransportAddress::Ip{loopback}}}};

  const auto dir = temp_folder();
  asio::thread_pool pool(2);
  auto node = start(pool, dir, seed, receiver, "receiver", addr);
  const int failures = options.all_at_once ? send_all_at_once(pool, node, receiver, options)
                                           : send_one_by_one(pool, node, receiver, options);
  if (::write(to_child[1], "\n", 1) != 1) fmt::print(stderr, "the receiver went away\n");
  if (std::fgets(line, sizeof line, from) != nullptr) {
    long rss = 0;
    if (std::sscanf(line, "RSS %ld", &rss) == 1) fmt::print("peak resident memory: receiver {} KiB\n", rss);
  }
  fmt::print("peak resident memory: sender {} KiB\n", peak_rss_kib());
  int status = 0;
  waitpid(child, &status, 0);
  node->close();
  pool.join();
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--receive")
    return receive(args[1], std::stoull(args[2]), std::vector<std::string>(args.begin() + 3, args.end()));
  Options options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--all-at-once") {
      options.all_at_once = true;
    } else if (args[i] == "--resume-from" && i + 1 < args.size()) {
      options.resume_from = std::stoull(args[++i]);
    } else {
      break;
    }
  }
  options.paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.paths.empty()) {
    fmt::print(stderr, "usage: transfer_bench [--resume-from BYTES | --all-at-once] PATH...\n");
    return 2;
  }
  return send(options, argv[0]);
}
