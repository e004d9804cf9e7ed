// Many things at once between three devices, on a runtime with many worker
// threads: hundreds of small files both ways, a large file with texts and
// clipboard pushes beside it, and transfers cancelled from either end in the
// middle. Everything that is not cancelled arrives whole, exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/content/content.hpp"
#include "core/pairing/pairing.hpp"
#include "core/node/transfer_id.hpp"
#include "tests/support/node_fixture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::NodeTest;
using test::TestNode;
using test::wait_for;
using namespace std::chrono_literals;

// At least eight workers, as on the machines users have, whatever this one has.
std::size_t worker_count() { return std::max<std::size_t>(8, std::thread::hardware_concurrency()); }

struct ConcurrencyStressTest : NodeTest {
  ConcurrencyStressTest() : NodeTest(worker_count()) {}

  TestNode* a = nullptr;
  TestNode* b = nullptr;
  TestNode* c = nullptr;

  void SetUp() override {
    a = &make_node("A");
    b = &make_node("B");
    c = &make_node("C");
    pair_nodes(*a, *b);
    pair_nodes(*a, *c);
    pair_nodes(*b, *c);
  }
  void pair_nodes(TestNode& shows, TestNode& types) {
    auto code = run(make_code(shows.node, shows.pending_secrets)).value();
    ASSERT_TRUE(run(pair(types.node, code.code)));
    ASSERT_TRUE(wait_for([&] { return shows.node->peers().is_paired(types.id()); }));
  }

  // `count` small files of distinct content in a fresh folder of `from`.
  std::vector<std::string> small_files(TestNode& from, const std::string& tag, int count) {
    const fs::path folder = from.dir.path / tag;
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back((folder / (tag + "-" + std::to_string(i) + ".txt")).string());
      std::ofstream(paths.back()) << tag << ' ' << i << ' ' << std::string(static_cast<std::size_t>(i % 64) * 64, 'x');
    }
    return paths;
  }
  static std::size_t stored_with_prefix(TestNode& at, const std::string& prefix) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(at.node->receive_folder(), ec))
      if (entry.is_regular_file() && entry.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }
  void spawn(asio::awaitable<void> task) { spawn_task(pool.get_executor(), "stress test", std::move(task)); }
};

asio::awaitable<void> texts(std::shared_ptr<Node> from, PeerId to, std::string tag, int count, bool clipboard,
                            std::shared_ptr<std::atomic<int>> answered) {
  for (int i = 0; i < count; ++i) {
    auto sent = co_await send_text(from, to.to_string(), tag + " " + std::to_string(i), clipboard);
    if (sent) ++*answered;
  }
}

asio::awaitable<void> send_and_count(std::shared_ptr<Node> from, PeerId to, fs::path path, TransferId id,
                                     std::shared_ptr<std::atomic<int>> ended) {
  (void)co_await send_file(from, to, std::move(path), id, false);
  ++*ended;
}

TEST_F(ConcurrencyStressTest, EverythingAtOnceArrivesWholeAndCancelsEndCleanly) {
  constexpr int rounds = 3;
  constexpr int files_each_way = 150;
  constexpr int texts_each = 40;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = "r" + std::to_string(round) + "-";

    // A large file from a to b, and transfers that will be cancelled, first:
    // the small files and texts then run beside them.
    const fs::path large = a->dir.path / (r + "large.bin");
    {
      std::ofstream out(large, std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + round) & 0xff);
      for (int mib = 0; mib < 48; ++mib) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto ended = std::make_shared<std::atomic<int>>(0);
    const TransferId large_id = new_transfer_id();
    spawn(send_and_count(a->node, b->id(), large, large_id, ended));
    std::vector<TransferId> cancelled_by_sender, cancelled_by_receiver;
    for (int i = 0; i < 4; ++i) {
      const fs::path doomed = c->dir.path / (r + "doomed-" + std::to_string(i) + ".bin");
      std::ofstream(doomed, std::ios::binary).close();
      fs::resize_file(doomed, 1ull << 30);
      auto id = new_transfer_id();
      (i % 2 == 0 ? cancelled_by_sender : cancelled_by_receiver).push_back(id);
      spawn(send_and_count(c->node, b->id(), doomed, id, ended));
    }

    ASSERT_TRUE(send_files(a->node, b->id().to_string(), small_files(*a, r + "ab", files_each_way)));
    ASSERT_TRUE(send_files(b->node, a->id().to_string(), small_files(*b, r + "ba", files_each_way)));
    ASSERT_TRUE(send_files(c->node, a->id().to_string(), small_files(*c, r + "ca", files_each_way / 2)));
    auto answered = std::make_shared<std::atomic<int>>(0);
    spawn(texts(b->node, a->id(), r + "text", texts_each, false, answered));
    spawn(texts(c->node, b->id(), r + "clip", texts_each, true, answered));
    spawn(texts(a->node, c->id(), r + "text", texts_each, false, answered));

    // Cancel each doomed transfer in the middle, from its sender or its
    // receiver.
    auto running_at = [](TestNode& node, const TransferId& id) {
      for (const auto& p : node.all_of<CoreEvent::TransferProgress>())
        if (p.id == id && p.transferred > 0) return true;
      return false;
    };
    for (const auto& id : cancelled_by_sender) {
      ASSERT_TRUE(wait_for([&] { return running_at(*c, id); }));
      EXPECT_TRUE(c->node->cancel_transfer(id));
    }
    for (const auto& id : cancelled_by_receiver) {
      ASSERT_TRUE(wait_for([&] { return running_at(*b, id); }));
      EXPECT_TRUE(b->node->cancel_transfer(id));
    }

    ASSERT_TRUE(wait_for([&] { return ended->load() == 5; })) << ended->load() << " of 5 large transfers ended";
    ASSERT_TRUE(wait_for([&] {
      return stored_with_prefix(*b, r + "ab") == files_each_way && stored_with_prefix(*a, r + "ba") == files_each_way &&
             stored_with_prefix(*a, r + "ca") == files_each_way / 2;
    })) << stored_with_prefix(*b, r + "ab")
        << ", " << stored_with_prefix(*a, r + "ba") << ", " << stored_with_prefix(*a, r + "ca")
        << " small files stored";
    ASSERT_TRUE(wait_for([&] { return answered->load() == 3 * texts_each; }))
        << answered->load() << " of " << 3 * texts_each << " texts answered";

    // The large file arrived whole; every cancelled one ended as cancelled on
    // the side that cancelled it, and left nothing in the receive folder.
    auto received = b->node->receive_folder() / (r + "large.bin");
    ASSERT_TRUE(fs::exists(received));
    EXPECT_EQ(fs::file_size(received), fs::file_size(large));
    std::ifstream x(large, std::ios::binary), y(received, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {}));
    auto failure_on = [](TestNode& node, const TransferId& id) -> std::pair<std::string, FailureKind> {
      for (const auto& f : node.all_of<CoreEvent::TransferFailed>())
        if (f.id == id) return {f.message, f.kind};
      return {"", FailureKind::other};
    };
    const std::pair<std::string, FailureKind> cancelled{"transfer was cancelled", FailureKind::cancelled};
    for (const auto& id : cancelled_by_sender) EXPECT_EQ(failure_on(*c, id), cancelled);
    for (const auto& id : cancelled_by_receiver) EXPECT_TRUE(wait_for([&] { return failure_on(*b, id) == cancelled; }));
    EXPECT_EQ(stored_with_prefix(*b, r + "doomed"), 0u);
  }
  // Every text arrived once.
  std::size_t contents = 0;
  for (TestNode* node : {a, b, c}) contents += node->all_of<CoreEvent::ContentReceived>().size();
  EXPECT_EQ(contents, static_cast<std::size_t>(rounds * 3 * texts_each));
}

}  // namespace
}  // namespace tavro
