#include "core/files/file_storage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/files/receive_paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::noise;
using test::read_bytes;
using test::write_bytes;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest digest_of(const std::string& s) { return blake3_digest(bytes_of(s)); }

struct Storage : ::testing::Test {
  test::TempDir dir;
  fs::path receive = dir.path / "Tavro";
  ResumeKey key = resume_key("movie.mkv", 100, 1);
  PeerId sender{};
  fs::path partial_path = partial_file_path(receive, key, sender);
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(transfer_chunk_size);

  // Runs one receive of `whole` up to `stop_at` bytes held, as the node
  // would: open, hash the kept prefix, append the rest in 256 KiB pieces.
  // Returns the open partial file and its hasher.
  std::pair<PartialFile, Blake3Hasher> receive_until(const std::string& whole, std::size_t stop_at) {
    auto partial = open_partial_file(partial_path, whole.size());
    EXPECT_TRUE(partial) << partial.error().text();
    auto hasher = hash_file_prefix(partial->file, partial->offset, buffer);
    EXPECT_TRUE(hasher) << hasher.error().text();
    while (partial->offset < stop_at) {
      auto piece = bytes_of(whole).subspan(partial->offset, std::min<std::size_t>(stop_at - partial->offset,
                                                                                 transfer_chunk_size));
      hasher->update(piece);
      EXPECT_TRUE(append_to_partial(*partial, piece));
    }
    return {std::move(*partial), *hasher};
  }
};

TEST(ReceivePaths, NamesFromKeyAndSender) {
  ResumeKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  PeerId sender;
  sender.bytes.fill(0xab);
  EXPECT_EQ(partial_file_path("/r", key, sender),
            fs::path("/r/.tavro-partial/000102030405060708090a0b0c0d0e0f-ababababab.part"));
  EXPECT_EQ(destination_folder("/r", false), fs::path("/r"));
  EXPECT_EQ(destination_folder("/r", true), fs::path("/r/.tavro-clipboard"));
}

TEST(ReceivePaths, ClipboardLimit) {
  EXPECT_TRUE(offer_size_allowed(52'428'800, true));
  EXPECT_FALSE(offer_size_allowed(52'428'801, true));
  EXPECT_TRUE(offer_size_allowed(UINT64_MAX, false));
}

TEST_F(Storage, WholeReceiveIsVerifiedAndStored) {
  const std::string whole = noise(600'000);
  auto [partial, hasher] = receive_until(whole, whole.size());
  EXPECT_EQ(partial.offset, 0u + whole.size());
  ASSERT_TRUE(sync_partial(partial));
  ASSERT_TRUE(verify_partial(partial, hasher, digest_of(whole)));
  auto stored = store_received_file(partial.path, receive, "movie.mkv");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, receive / "movie.mkv");
  EXPECT_EQ(read_bytes(*stored), whole);
  remove_partial_folder_if_empty(partial_folder(receive));
  EXPECT_FALSE(fs::exists(partial_folder(receive)));
}

// Cut after 10 MiB of 30 MiB, offered again: resumes at 10,485,760 and the
// digest over the kept prefix and the new bytes is that of the whole file.
TEST_F(Storage, InterruptedReceiveResumesFromThePartialFile) {
  const std::string whole = noise(30 * 1024 * 1024, 7);
  receive_until(whole, 10 * 1024 * 1024);
  auto partial = open_partial_file(partial_path, whole.size());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->offset, 10'485'760u);
  *partial = PartialFile{};
  auto [resumed, hasher] = receive_until(whole, whole.size());
  ASSERT_TRUE(verify_partial(resumed, hasher, digest_of(whole)));
  EXPECT_EQ(read_bytes(partial_path), whole);
}

TEST_F(Storage, LongerPartialFileIsCutToZero) {
  fs::create_directories(partial_path.parent_path());
  write_bytes(partial_path, std::string(200, 'x'));
  auto partial = open_partial_file(partial_path, 100);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->offset, 0u);
  EXPECT_EQ(fs::file_size(partial_path), 0u);
}

TEST_F(Storage, EmptyFile) {
  auto [partial, hasher] = receive_until("", 0);
  EXPECT_EQ(partial.offset, 0u);
  ASSERT_TRUE(verify_partial(partial, hasher, digest_of("")));
  auto stored = store_received_file(partial.path, receive, "empty");
  ASSERT_TRUE(stored);
  EXPECT_EQ(fs::file_size(*stored), 0u);
}

TEST_F(Storage, ShortPrefixIsEarlyEof) {
  fs::create_directories(partial_path.parent_path());
  write_bytes(partial_path, "abc");
  auto partial = open_partial_file(partial_path, 10);
  ASSERT_TRUE(partial);
  auto hasher = hash_file_prefix(partial->file, 4, buffer);
  ASSERT_FALSE(hasher);
  EXPECT_EQ(hasher.error().text(), "early eof");
}

TEST_F(Storage, WrongChecksumDeletesThePartialFile) {
  const std::string whole = "some bytes";
  auto [partial, hasher] = receive_until(whole, whole.size());
  auto r = verify_partial(partial, hasher, digest_of("other bytes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file was corrupted in transit");
  EXPECT_EQ(r.error().code, ErrorCode::HashMismatch);
  EXPECT_FALSE(fs::exists(partial_path));
  // The next offer of the same file starts again at 0.
  auto again = open_partial_file(partial_path, whole.size());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 0u);
}

TEST_F(Storage, PlainFileInTheWayOfTheReceiveFolder) {
  write_bytes(receive, "not a folder");
  auto r = open_partial_file(partial_path, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::StorageError);
  EXPECT_EQ(r.error().text(), "receiver could not store the file");
}

TEST_F(Storage, DestinationThatCannotBeMadeKeepsThePartialFile) {
  auto [partial, hasher] = receive_until("picture", 7);
  write_bytes(clipboard_folder(receive), "in the way");
  auto r = store_received_file(partial.path, destination_folder(receive, true), "shot.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::StorageError);
  EXPECT_EQ(read_bytes(partial_path), "picture");
}

TEST_F(Storage, ClipboardPicturesGoToTheirFolder) {
  auto [partial, hasher] = receive_until("png", 3);
  auto stored = store_received_file(partial.path, destination_folder(receive, true), "shot.png");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, receive / ".tavro-clipboard" / "shot.png");
}

// Mode bits: Windows has none (the folder takes its parent's access list,
// which in the user's profile admits the user alone).
#ifndef _WIN32
TEST_F(Storage, PartialFolderIsOwnerOnly) {
  auto [partial, hasher] = receive_until("abc", 2);
  EXPECT_EQ(fs::status(partial_folder(receive)).permissions() & fs::perms::all, fs::perms::owner_all);
}
#endif

TEST_F(Storage, PartialFolderInUseStays) {
  auto [partial, hasher] = receive_until("abc", 2);
  remove_partial_folder_if_empty(partial_folder(receive));
  EXPECT_TRUE(fs::exists(partial_path));
}

// Two transfers at once, each opening its partial file, storing it and then
// removing the folder of unfinished files if it is empty: neither may find
// the folder gone between making it and opening its file in it.
TEST_F(Storage, TransfersFinishingAtOnceNeverRemoveTheFolderUnderAnOpen) {
  auto cycles = [&](int who, std::string& failure) {
    for (int i = 0; i < 2000 && failure.empty(); ++i) {
      const auto path = partial_file_path(receive, resume_key(std::to_string(who), i, 1), sender);
      auto partial = open_partial_file(path, 1);
      if (!partial) {
        const auto& error = partial.error();
        failure = error.cause ? error.cause->text() : error.text();
        break;
      }
      *partial = PartialFile{};
      fs::remove(path);
      remove_partial_folder_if_empty(partial_folder(receive));
    }
  };
  std::string first_failure, second_failure;
  std::thread other([&] { cycles(2, second_failure); });
  cycles(1, first_failure);
  other.join();
  EXPECT_EQ(first_failure, "");
  EXPECT_EQ(second_failure, "");
}

}  // namespace
}  // namespace tavro
