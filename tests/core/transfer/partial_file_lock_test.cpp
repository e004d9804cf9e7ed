#include "core/transfer/partial_file_lock.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "core/files/file_storage.hpp"
#include "core/files/receive_paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// Lets every other ready task run before continuing.
asio::awaitable<void> yield(int times = 1) {
  for (int i = 0; i < times; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard guard(mutex);
    lines.push_back(std::move(line));
  }
  std::size_t index(const std::string& line) const {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
};

TEST(PartialFileLock, SecondHolderOfOnePathWaitsOthersDoNot) {
  asio::io_context io;
  auto locks = make_partial_file_locks();
  Log log;
  auto holder = [&](std::string name, fs::path path) -> asio::awaitable<void> {
    auto lock = co_await lock_partial_file(locks, path);
    log.add(name + " in");
    co_await yield(10);
    log.add(name + " out");
  };
  asio::co_spawn(io, holder("first", "/p/a.part"), asio::detached);
  asio::co_spawn(io, holder("second", "/p/a.part"), asio::detached);
  asio::co_spawn(io, holder("other", "/p/b.part"), asio::detached);
  io.run();

  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_LT(log.index("first out"), log.index("second in"));
  EXPECT_LT(log.index("other in"), log.index("first out"));
  EXPECT_TRUE(locks->idle());
}

// Many holders of one path on two threads: never two inside at once, and
// every one of them gets its turn.
TEST(PartialFileLock, MutualExclusionAcrossThreads) {
  asio::io_context io;
  auto locks = make_partial_file_locks();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto lock = co_await lock_partial_file(locks, "/p/same.part");
          int now = ++inside;
          most = std::max(most.load(), now);
          co_await yield(3);
          --inside;
          ++finished;
        },
        asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(finished.load(), 40);
  EXPECT_TRUE(locks->idle());
}

struct SameFileTwice {
  fs::path receive;
  std::string whole;
  Digest digest{};
  fs::path partial_path;
  std::shared_ptr<PartialFileLocks> locks = make_partial_file_locks();
  std::vector<fs::path> stored;
};

// One receive's file steps, as the node runs them between network reads.
struct OneReceive {
  PartialFile partial;
  Blake3Hasher hasher = Blake3Hasher::plain();
};

OneReceive start_receive(const SameFileTwice& t) {
  std::vector<std::uint8_t> buffer(transfer_chunk_size);
  auto partial = open_partial_file(t.partial_path, t.whole.size());
  EXPECT_TRUE(partial);
  auto hasher = hash_file_prefix(partial->file, partial->offset, buffer);
  EXPECT_TRUE(hasher);
  return {std::move(*partial), *hasher};
}

void write_piece(const SameFileTwice& t, OneReceive& r) {
  std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(t.whole.data()) + r.partial.offset,
                                      std::min<std::size_t>(t.whole.size() - r.partial.offset, 100'000));
  r.hasher.update(piece);
  EXPECT_TRUE(append_to_partial(r.partial, piece));
}

void finish_receive(SameFileTwice& t, OneReceive& r) {
  EXPECT_TRUE(sync_partial(r.partial));
  auto verified = verify_partial(r.partial, r.hasher, t.digest);
  EXPECT_TRUE(verified) << verified.error().text();
  auto path = store_received_file(t.partial_path, t.receive, "movie.mkv");
  EXPECT_TRUE(path);
  if (path) t.stored.push_back(*path);
}

// Pauses between pieces, so without the lock the two would interleave.
asio::awaitable<void> receive_once(SameFileTwice& t) {
  auto lock = co_await lock_partial_file(t.locks, t.partial_path);
  auto r = std::make_unique<OneReceive>(start_receive(t));
  while (r->partial.offset < t.whole.size()) {
    write_piece(t, *r);
    co_await yield();
  }
  finish_receive(t, *r);
}

// The same file offered twice at once: serialised on the partial file, the
// second waits, starts afresh once the first has moved its file away, and
// both arrive whole instead of interleaving their bytes.
TEST(PartialFileLock, TwoSimultaneousOffersOfOneFileBothArriveIntact) {
  test::TempDir dir;
  SameFileTwice t;
  t.receive = dir.path / "Tavro";
  t.whole = test::noise(1'000'000);
  t.digest = blake3_digest({reinterpret_cast<const std::uint8_t*>(t.whole.data()), t.whole.size()});
  t.partial_path = partial_file_path(t.receive, resume_key("movie.mkv", t.whole.size(), 1), PeerId{});

  asio::io_context io;
  asio::co_spawn(io, receive_once(t), asio::detached);
  asio::co_spawn(io, receive_once(t), asio::detached);
  io.run();

  ASSERT_EQ(t.stored, (std::vector<fs::path>{t.receive / "movie.mkv", t.receive / "movie (1).mkv"}));
  for (const auto& path : t.stored) EXPECT_EQ(test::read_bytes(path), t.whole);
}

}  // namespace
}  // namespace tavro
