// The resumed transfer's digest, built by a thread that catches up with the
// transfer: whatever the interleaving, every byte once and in order.

#include <gtest/gtest.h>

#include <fcntl.h>

#include "core/base/posix_compat.hpp"
#include "core/transfer/catch_up_hash.hpp"
#include "tests/support/run_here.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

using test::run_here;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

OpenForHashing opener(const std::filesystem::path& path) {
  return [path]() -> Result<FileHandle> {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return fail("cannot open");
    return file;
  };
}

// The transfer feeds the rest in pieces while the thread may still be on
// the held part, or long done with it: the digest is the whole file's.
TEST(CatchUpHash, TheDigestCoversTheHeldPartAndEverythingFedInOrder) {
  test::TempDir dir;
  const std::string whole = test::noise(3'000'000, 4);
  const auto path = dir.path / "file.bin";
  test::write_bytes(path, whole);
  for (std::size_t held :
       {std::size_t{0}, std::size_t{1}, std::size_t{262'145}, std::size_t{2'000'000}, whole.size()}) {
    SCOPED_TRACE(held);
    auto digest = run_here([&](asio::any_io_executor ex) -> asio::awaitable<Result<Blake3Hasher>> {
      auto hash = start_catch_up_hash(ex, opener(path), held);
      for (std::size_t at = held; at < whole.size(); at += 100'000)
        feed_catch_up_hash(*hash, bytes_of(whole).subspan(at, std::min<std::size_t>(100'000, whole.size() - at)));
      co_return co_await finish_catch_up_hash(*hash);
    });
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(digest->finish(), blake3_digest(bytes_of(whole)));
  }
}

TEST(CatchUpHash, AFileShorterThanWhatItShouldHoldIsAnEarlyEof) {
  test::TempDir dir;
  const auto path = dir.path / "short.bin";
  test::write_bytes(path, std::string(1000, 'x'));
  auto digest = run_here([&](asio::any_io_executor ex) -> asio::awaitable<Result<Blake3Hasher>> {
    auto hash = start_catch_up_hash(ex, opener(path), 1001);
    co_return co_await finish_catch_up_hash(*hash);
  });
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "early eof");

  auto unopened = run_here([&](asio::any_io_executor ex) -> asio::awaitable<Result<Blake3Hasher>> {
    auto hash = start_catch_up_hash(ex, opener(dir.path / "none.bin"), 10);
    co_return co_await finish_catch_up_hash(*hash);
  });
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().text(), "cannot open");
}

}  // namespace
}  // namespace tavro
