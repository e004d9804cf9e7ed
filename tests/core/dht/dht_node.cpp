// One node of a private DHT for tests and benchmarks: it joins through the
// nodes named, keeps what others store in it, and runs until stopped.
//   dht-node LISTEN [BOOTSTRAP,...]    LISTEN as "IP:PORT"
// Prints "listening port=N" once it listens, then "nodes=N" whenever the
// number of nodes it knows changes.

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "core/dht/session.hpp"
#include "endpoint/relay_url.hpp"

namespace {

volatile std::sig_atomic_t stop = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dht-node LISTEN [BOOTSTRAP,...]\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  tavro::DhtOptions options;
  options.listen = argv[1];
  if (argc > 2) {
    for (const auto& node : tavro::net::split_relay_text(argv[2], ','))
      if (!node.empty()) options.bootstrap.push_back(node);
  }
  options.private_network = true;
  auto dht = tavro::DhtSession::start(options);
  if (!dht) {
    std::fprintf(stderr, "%s\n", dht.error().text().c_str());
    return 1;
  }
  bool told_port = false;
  int told_nodes = -1;
  while (stop == 0) {
    if (auto port = (*dht)->port(); port && !told_port) {
      std::printf("listening port=%u\n", static_cast<unsigned>(*port));
      told_port = true;
    }
    if (int nodes = (*dht)->known_nodes(); nodes != told_nodes) {
      std::printf("nodes=%d\n", nodes);
      told_nodes = nodes;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
  }
  return 0;
}
