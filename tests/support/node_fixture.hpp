#pragma once

// Real nodes on 127.0.0.1 in temporary folders, run on a small thread pool,
// and a driver that runs one coroutine to completion with a time limit.

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/async/spawn.hpp"
#include "core/content/content.hpp"
#include "core/node/node.hpp"
#include "core/pairing/pairing.hpp"
#include "core/transfer/transfer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_for.hpp"

namespace tavro::test {

using namespace std::chrono_literals;

struct TestNode {
  TempDir dir;
  std::shared_ptr<Node> node;
  std::shared_ptr<PendingSecrets> pending_secrets;  // of the codes it made
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
  CoreEvents::Subscription events;

  PeerId id() const { return node->id(); }
  // Every event so far (drained into `seen`, which keeps them).
  std::vector<CoreEvent> seen;
  const std::vector<CoreEvent>& all() {
    for (auto& e : drain()) seen.push_back(std::move(e));
    return seen;
  }
  template <class E>
  std::vector<E> all_of() {
    std::vector<E> out;
    for (const auto& e : all())
      if (auto* x = std::get_if<E>(&e.value)) out.push_back(*x);
    return out;
  }

  std::vector<CoreEvent> drain() {
    std::vector<CoreEvent> out;
    while (auto e = events.try_receive())
      if (auto* ev = std::get_if<CoreEvent>(&*e)) out.push_back(std::move(*ev));
    return out;
  }
};

struct NodeTest : ::testing::Test {
  explicit NodeTest(std::size_t workers = 2) : pool(workers) {}

  asio::thread_pool pool;
  std::vector<std::unique_ptr<TestNode>> nodes;

  ~NodeTest() override {
    for (auto& n : nodes) n->node->close();
    pool.join();
  }

  TestNode& make_node(const std::string& name, std::function<void(NodeConfig&)> adjust = {}) {
    auto t = std::make_unique<TestNode>();
    NodeConfig config;
    randombytes_buf(config.secret_key.data(), config.secret_key.size());
    config.device = DeviceInfo{name, DeviceKind::Linux};
    config.peers = PeerStore::load(t->dir.path / "peers.json").value();
    config.receive_folder = t->dir.path / "Tavro";
    config.bind_address = asio::ip::make_address("127.0.0.1");
    config.local_discovery = false;
    auto offset = t->clock_offset_s;
    config.clock = [offset] { return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load()); };
    if (adjust) adjust(config);
    auto node = Node::start(pool.get_executor(), std::move(config));
    if (!node) throw std::runtime_error(node.error().text());
    t->node = *node;
    t->pending_secrets = install_pairing(t->node);
    install_content_receiver(t->node);
    install_file_receiver(t->node);
    t->node->serve();
    t->events = t->node->subscribe();
    nodes.push_back(std::move(t));
    return *nodes.back();
  }

  // Starts `task` on a strand of its own over the pool, as the program's
  // tasks run; its outcome arrives through the future.
  template <class T>
  std::future<T> start_task(asio::awaitable<T> task) {
    return asio::co_spawn(task_strand(pool.get_executor()), std::move(task), asio::use_future);
  }

  // Runs `task` on the pool and waits for it, failing on a hang.
  // (The result travels in an optional: co_spawn needs a default value.)
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto future = start_task(wrapped(std::move(task)));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return std::move(*future.get());
  }
};

}  // namespace tavro::test
