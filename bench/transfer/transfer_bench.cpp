// Sends files from this process to a receiver process on 127.0.0.1, both
// running the real node, and prints per-transfer bytes, seconds and MB/s and
// the peak resident memory of both processes.
//
//   transfer_bench PATH...                    (the sender; starts the receiver itself)
//   transfer_bench --receive SENDER_ID COUNT  (the receiver, started by the sender)

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "core/transfer.hpp"
#include "core/transfer_id.hpp"

using namespace tavro;

namespace {

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::shared_ptr<Node> start(asio::thread_pool& pool, const std::filesystem::path& dir, std::array<std::uint8_t, 32> seed,
                            std::vector<PairedPeer> peers) {
  NodeConfig config;
  config.secret_key = seed;
  config.device = DeviceInfo{"bench", DeviceKind::Linux};
  config.peers = std::make_shared<PeerStore>(dir / "peers.json", std::move(peers));
  config.receive_folder = dir / "Tavro";
  config.bind_address = asio::ip::make_address("127.0.0.1");
  config.local_discovery = false;
  return Node::start(pool.get_executor(), std::move(config)).value();
}

int receive(const std::string& sender_hex, int count) {
  const auto dir = temp_folder();
  asio::thread_pool pool(2);
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  PeerId sender = parse_peer_id(sender_hex).value();
  auto node = start(pool, dir, seed, {PairedPeer{sender, {"sender", DeviceKind::Linux}, {sender, {}}, 0}});
  install_file_receiver(node);
  auto events = node->subscribe();
  std::uint16_t port = 0;
  for (const auto& t : node->address().addrs)
    if (auto* ip = std::get_if<TransportAddress::Ip>(&t.value)) port = ip->addr.port;
  fmt::print("READY {} {}\n", node->id().to_string(), port);
  std::fflush(stdout);
  int ended = 0;
  while (ended < count) {
    auto next = asio::co_spawn(pool, events.receive(), asio::use_future).get();
    if (auto* e = std::get_if<CoreEvent>(&next)) {
      if (std::holds_alternative<CoreEvent::FileReceived>(e->value) ||
          std::holds_alternative<CoreEvent::TransferFailed>(e->value))
        ++ended;
    }
  }
  // Stay until the sender has read its last answer and says so.
  std::string line;
  std::getline(std::cin, line);
  fmt::print("RSS {}\n", peak_rss_kib());
  std::fflush(stdout);
  node->close();
  pool.join();
  std::filesystem::remove_all(dir);
  return 0;
}

int send(const std::vector<std::string>& paths, const char* self) {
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
    const std::string count = std::to_string(paths.size());
    const std::string id = me.to_string();
    execl("/proc/self/exe", self, "--receive", id.c_str(), count.c_str(), nullptr);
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
  auto node = start(pool, dir, seed, {PairedPeer{receiver, {"receiver", DeviceKind::Linux}, addr, 0}});
  int failures = 0;
  for (const auto& path : paths) {
    const auto size = std::filesystem::file_size(path);
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = asio::co_spawn(pool, send_file(node, receiver, path, new_transfer_id(), false), asio::use_future).get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!outcome) {
      ++failures;
      fmt::print("{}: failed: {}\n", path, outcome.error().text());
      continue;
    }
    fmt::print("{}: {} bytes in {:.3f} s = {:.1f} MB/s\n", path, size, seconds, static_cast<double>(size) / seconds / 1e6);
  }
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
  if (argc == 4 && std::string(argv[1]) == "--receive") return receive(argv[2], std::atoi(argv[3]));
  if (argc < 2) {
    fmt::print(stderr, "usage: transfer_bench PATH...\n");
    return 2;
  }
  return send(std::vector<std::string>(argv + 1, argv + argc), argv[0]);
}
