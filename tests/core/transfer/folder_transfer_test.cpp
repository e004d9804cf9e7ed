#include <gtest/gtest.h>

#include <algorithm>

#include "core/files/folder_archive.hpp"
#include "core/files/receive_paths.hpp"
#include "core/node/transfer_id.hpp"
#include "core/pairing/pairing.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/folder_zip.hpp"
#include "tests/support/node_fixture.hpp"
#include "tests/support/raw_offer.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::set_time;
using test::time_of;
using test::wait_for;
using test::write_bytes;
using namespace std::chrono_literals;

// Every entry below `root` with its kind, size and time, sorted: two trees
// with the same listing hold the same names, kinds and times.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() +
                  (e.is_directory() ? "/ " : " " + std::to_string(e.file_size())) + " @" +
                  std::to_string(time_of(e.path())));
  std::ranges::sort(out);
  return out;
}

std::string archive_bytes(const fs::path& folder) {
  auto archive = list_folder_archive(folder).value();
  std::string bytes;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (auto n = read_folder_archive(archive, buffer).value()) bytes.append(buffer.begin(), buffer.begin() + n);
  return bytes;
}

struct FolderTransferTest : test::NodeTest {
  test::TestNode* a = nullptr;  // receives
  test::TestNode* b = nullptr;  // sends
  fs::path folder;

  void SetUp() override {
    a = &make_node("Receiver");
    b = &make_node("Sender");
    pair_with(*a);
    folder = b->dir.path / "Photos";
    fs::create_directories(folder / "empty" / "also empty");
    fs::create_directories(folder / "2026" / "summer");
    write_bytes(folder / "notes.txt", "first notes\n");
    write_bytes(folder / "2026" / "summer" / "beach.jpg", test::noise(3'000'000, 1));
    write_bytes(folder / "2026" / "summer" / "sea.jpg", test::noise(2'000'000, 2));
    write_bytes(folder / "2026" / "empty.txt", "");
    std::int64_t t = 1'700'000'000;
    for (const fs::path rel : {"notes.txt", "2026/summer/beach.jpg", "2026/summer/sea.jpg", "2026/empty.txt",
                               "empty/also empty", "empty", "2026/summer", "2026", "."})
      set_time(folder / rel, t += 86'400);
  }
  void pair_with(test::TestNode& receiver) {
    auto code = run(make_code(receiver.node, receiver.pending_secrets)).value();
    ASSERT_TRUE(run(pair(b->node, code.code)));
    ASSERT_TRUE(wait_for([&] { return receiver.node->peers().is_paired(b->id()); }));
  }
  fs::path receive() { return a->node->receive_folder(); }
  std::uint64_t started_offset(const TransferId& id) {
    for (const auto& s : b->all_of<CoreEvent::TransferStarted>())
      if (s.id == id) return s.offset;
    ADD_FAILURE() << "no start";
    return 0;
  }
  std::optional<CoreEvent::FileReceived> received(const TransferId& id) {
    std::optional<CoreEvent::FileReceived> out;
    EXPECT_TRUE(wait_for([&] {
      for (const auto& r : a->all_of<CoreEvent::FileReceived>())
        if (r.id == id) return out = r, true;
      return false;
    }));
    return out;
  }
};

// The receiver holds the first half of the folder's archive from an earlier
// send; the same unchanged folder sent again continues from there and
// arrives as the folder, byte for byte, with its empty folders and times.
TEST_F(FolderTransferTest, AFolderCutAtHalfResumesAndArrivesAsTheFolder) {
  const std::string bytes = archive_bytes(folder);
  const auto key = list_folder_archive(folder).value().resume_key;
  const fs::path partial = partial_file_path(receive(), key, b->id());
  fs::create_directories(partial.parent_path());
  write_bytes(partial, bytes.substr(0, bytes.size() / 2));

  const TransferId id = new_transfer_id();
  auto sent = run(send_path(b->node, a->id(), folder, id));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(started_offset(id), bytes.size() / 2);
  auto got = received(id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->folder);
  EXPECT_EQ(got->path, receive() / "Photos");
  EXPECT_EQ(got->size, bytes.size());
  EXPECT_EQ(listing(got->path), listing(folder));
  for (const fs::path rel : {"notes.txt", "2026/summer/beach.jpg", "2026/summer/sea.jpg", "2026/empty.txt"})
    EXPECT_EQ(read_bytes(got->path / rel), read_bytes(folder / rel)) << rel;
  EXPECT_EQ(time_of(got->path), time_of(folder));
  // The archive and the staging folder are gone, and so is the partial folder.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(receive())) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"Photos"});

  // Again: a second copy beside the first.
  const TransferId again = new_transfer_id();
  ASSERT_TRUE(run(send_path(b->node, a->id(), folder, again)));
  EXPECT_EQ(started_offset(again), 0u);
  EXPECT_EQ(received(again)->path, receive() / "Photos (1)");
}

// A folder that changed since the cut send gets another key, so it starts
// from the beginning rather than mixing old and new bytes.
TEST_F(FolderTransferTest, AChangedFolderStartsAgain) {
  const std::string bytes = archive_bytes(folder);
  const auto key = list_folder_archive(folder).value().resume_key;
  const fs::path partial = partial_file_path(receive(), key, b->id());
  fs::create_directories(partial.parent_path());
  write_bytes(partial, bytes.substr(0, bytes.size() / 2));
  write_bytes(folder / "notes.txt", "second notes\n");  // same size, new time

  const TransferId id = new_transfer_id();
  ASSERT_TRUE(run(send_path(b->node, a->id(), folder, id)));
  EXPECT_EQ(started_offset(id), 0u);
  auto got = received(id);
  ASSERT_TRUE(got);
  EXPECT_EQ(read_bytes(got->path / "notes.txt"), "second notes\n");
  EXPECT_EQ(listing(got->path), listing(folder));
}

// A ZIP file sent as a file stays the file it is, though it holds a folder.
TEST_F(FolderTransferTest, AZipFileSentAsAFileStaysAFile) {
  write_bytes(b->dir.path / "Photos.zip", archive_bytes(folder));
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(run(send_path(b->node, a->id(), b->dir.path / "Photos.zip", id)));
  auto got = received(id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->folder);
  EXPECT_EQ(got->path, receive() / "Photos.zip");
  EXPECT_EQ(read_bytes(got->path), read_bytes(b->dir.path / "Photos.zip"));
}

// Hostile archives from a paired device, marked as folders: each is refused
// after its checksum, with the reason on the receiving side, and leaves
// nothing behind.
TEST_F(FolderTransferTest, HostileArchivesUnpackNothing) {
  using test::ZipPart;
  std::vector<ZipPart> bomb{{"R/", ""}, {"R/big", std::string(1 << 20, 'x')}};
  for (int i = 0; i < 9'998; ++i) bomb.push_back({"R/copy" + std::to_string(i), "", 1});
  const struct {
    std::vector<ZipPart> parts;
    std::string reason;
  } cases[] = {
      {{{"R/", ""}, {"R/../../evil.txt", "x"}}, "R/../../evil.txt leaves the folder"},
      {{{"R/", ""}, {"/tmp/evil.txt", "x"}}, "/tmp/evil.txt is an absolute name"},
      {{{"R/", ""}, {"R/a.txt", "x"}, {"R/a.txt", "y"}}, "R/a.txt is in the archive twice"},
      {{{"R/", ""}, {"R/link", "/etc/passwd", {}, 0120777u << 16}}, "R/link is a link"},
      {{{"R/", ""}, {"R/a", "x"}, {"R/a/", ""}}, "R/a/ is both a file and a folder"},
      {bomb, "R/copy0 overlaps another entry or is out of place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ResumeKey key{};
    key[0] = static_cast<std::uint8_t>(&c - cases);
    const std::string zip = test::folder_zip(c.parts, key);
    test::RawOffer raw{{new_transfer_id(), "R.zip", zip.size(), key, false}, {zip.begin(), zip.end()}, {}};
    auto answers = run(test::raw_send(b->node, a->id(), raw));
    ASSERT_TRUE(answers) << answers.error().text();
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_EQ(debug_render(answers->back()), "Rejected { reason: InvalidName }");
    ASSERT_TRUE(wait_for([&] {
      for (const auto& f : a->all_of<CoreEvent::TransferFailed>())
        if (f.id == raw.offer.id) return true;
      return false;
    }));
    for (const auto& f : a->all_of<CoreEvent::TransferFailed>()) {
      if (f.id != raw.offer.id) continue;
      EXPECT_EQ(f.message, "cannot unpack R.zip: " + c.reason);
      EXPECT_EQ(f.kind, FailureKind::refused);
    }
    EXPECT_TRUE(a->all_of<CoreEvent::FileReceived>().empty());
    EXPECT_TRUE(!fs::exists(receive()) || fs::is_empty(receive()));
  }
}

// A receive folder with room for the archive but not for the folder beside
// it: the folder arrives as its archive, and no half folder is left.
TEST_F(FolderTransferTest, NoRoomToUnpackKeepsTheArchive) {
  const char* disk = std::getenv("TAVRO_TEST_SMALL_DISK");
  if (disk == nullptr) return test::rerun_on_small_disk("8m");
  auto& small = make_node("Small", [&](NodeConfig& c) { c.receive_folder = fs::path(disk) / "Tavro"; });
  pair_with(small);
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(run(send_path(b->node, small.id(), folder, id)));
  ASSERT_TRUE(wait_for([&] { return !small.all_of<CoreEvent::FileReceived>().empty(); }));
  auto got = small.all_of<CoreEvent::FileReceived>().front();
  EXPECT_FALSE(got.folder);
  EXPECT_EQ(got.path, small.node->receive_folder() / "Photos.zip");
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(small.node->receive_folder()))
    top.push_back(e.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"Photos.zip"});
}

// With archives kept, a folder arrives as its archive.
TEST_F(FolderTransferTest, KeptArchivesArriveAsArchives) {
  auto keep = std::make_shared<std::atomic<bool>>(true);
  auto& keeper = make_node("Keeper", [&](NodeConfig& c) { c.keep_folder_archives = keep; });
  pair_with(keeper);
  const TransferId id = new_transfer_id();
  ASSERT_TRUE(run(send_path(b->node, keeper.id(), folder, id)));
  ASSERT_TRUE(wait_for([&] { return keeper.all_of<CoreEvent::FileReceived>().size() == 1; }));
  EXPECT_EQ(keeper.all_of<CoreEvent::FileReceived>()[0].path, keeper.node->receive_folder() / "Photos.zip");
  keep->store(false);
  ASSERT_TRUE(run(send_path(b->node, keeper.id(), folder, new_transfer_id())));
  ASSERT_TRUE(wait_for([&] { return keeper.all_of<CoreEvent::FileReceived>().size() == 2; }));
  EXPECT_EQ(keeper.all_of<CoreEvent::FileReceived>()[1].path, keeper.node->receive_folder() / "Photos");
}

}  // namespace
}  // namespace tavro
