#include "core/files/folder_unpack.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/files/folder_archive.hpp"
#include "core/files/received_folder.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/folder_zip.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::folder_zip;
using test::read_bytes;
using test::set_time;
using test::time_of;
using test::write_bytes;
using test::ZipPart;

// Everything below `root`, as "relative path" lines, sorted.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  std::ranges::sort(out);
  return out;
}

struct Unpacking : ::testing::Test {
  test::TempDir dir;
  fs::path receive = dir.path / "Tavro";
  fs::path staging = dir.path / "stage";
  void SetUp() override { fs::create_directories(receive); }

  fs::path archive_of(const fs::path& folder, const fs::path& at) {
    auto archive = list_folder_archive(folder).value();
    std::string bytes;
    std::vector<std::uint8_t> buffer(1 << 16);
    while (auto n = read_folder_archive(archive, buffer).value()) bytes.append(buffer.begin(), buffer.begin() + n);
    write_bytes(at, bytes);
    EXPECT_TRUE(is_folder_archive(at, archive.resume_key));
    return at;
  }
};

TEST_F(Unpacking, FolderComesBackWithItsEmptyFoldersAndTimes) {
  const fs::path tree = dir.path / "src" / "Trip photos";
  fs::create_directories(tree / "empty");
  fs::create_directories(tree / "sub" / "deeper");
  write_bytes(tree / "a.txt", "alpha");
  write_bytes(tree / "zero", "");
  write_bytes(tree / "sub" / "deeper" / "noise.bin", test::noise(3'000'000));
  write_bytes(tree / "sub" /
                  "\xc3\xa7i\xc3\xa7"
                  "ek.txt",
              "flower");
  set_time(tree / "a.txt", 1'000'000'000);
  set_time(tree / "sub" / "deeper" / "noise.bin", 1'100'000'000);
  set_time(tree / "empty", 1'200'000'000);
  set_time(tree / "sub" / "deeper", 1'300'000'000);
  set_time(tree / "sub", 1'400'000'000);
  set_time(tree, 1'500'000'000);
  const fs::path zip = archive_of(tree, dir.path / "a.zip");
  fs::create_directories(receive / "Trip photos");  // taken: the folder gets a number

  auto plan = read_unpack_plan(zip);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->root, "Trip photos");
  EXPECT_EQ(plan->bytes, 3'000'000u + 5 + 6);
  auto unpacked = unpack_folder(zip, *plan, staging, receive);
  ASSERT_TRUE(unpacked) << unpacked.error().text();
  EXPECT_EQ(*unpacked, receive / "Trip photos (1)");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(tree_of(*unpacked), tree_of(tree));
  for (const fs::path rel : {"a.txt", "zero", "sub/deeper/noise.bin",
                             "sub/\xc3\xa7i\xc3\xa7"
                             "ek.txt"})
    EXPECT_EQ(read_bytes(*unpacked / rel), read_bytes(tree / rel)) << rel;
  for (const fs::path rel : {"a.txt", "sub/deeper/noise.bin", "empty", "sub/deeper", "sub", "."})
    EXPECT_EQ(time_of(*unpacked / rel), time_of(tree / rel)) << rel;
}

TEST_F(Unpacking, OnlyAFolderArchiveForItsOwnKeyIsOne) {
  ResumeKey key{};
  key[0] = 1;
  write_bytes(dir.path / "folder.zip", folder_zip({{"R/", ""}}, key));
  EXPECT_TRUE(is_folder_archive(dir.path / "folder.zip", key));
  ResumeKey other = key;
  other[31] = 9;
  EXPECT_FALSE(is_folder_archive(dir.path / "folder.zip", other));
  write_bytes(dir.path / "plain.zip", "PK\x05\x06" + std::string(18, '\0'));
  EXPECT_FALSE(is_folder_archive(dir.path / "plain.zip", key));
  EXPECT_FALSE(is_folder_archive(dir.path / "missing.zip", key));
}

// What a hostile or broken archive is refused for, before anything is
// written.
TEST_F(Unpacking, HostileArchivesAreRefusedWhole) {
  std::vector<ZipPart> bomb{{"R/", ""}, {"R/big", std::string(1 << 20, 'x')}};
  for (int i = 0; i < 9'998; ++i) bomb.push_back({"R/copy" + std::to_string(i), "", 1});
  std::vector<ZipPart> crowd{{"R/", ""}};
  for (std::size_t i = 0; i < folder_max_entries; ++i) crowd.push_back({"R/d" + std::to_string(i) + "/", ""});
  const struct {
    const char* what;
    std::vector<ZipPart> parts;
    std::string reason;
  } cases[] = {
      {"traversal", {{"R/", ""}, {"R/../evil.txt", "x"}}, "R/../evil.txt leaves the folder"},
      {"traversal with backslashes", {{"R/", ""}, {"R/..\\..\\evil", "x"}}, "R/..\\..\\evil leaves the folder"},
      {"absolute name", {{"R/", ""}, {"/etc/evil", "x"}}, "/etc/evil is an absolute name"},
      {"a dot", {{"R/", ""}, {"R/./a", "x"}}, "R/./a is not an allowed name"},
      {"outside the root", {{"R/", ""}, {"Other/x.txt", "x"}}, "Other/x.txt is outside the folder"},
      {"no root first", {{"R/a.txt", "x"}}, "it does not begin with its folder"},
      {"duplicate", {{"R/", ""}, {"R/a.txt", "x"}, {"R/a.txt", "y"}}, "R/a.txt is in the archive twice"},
      {"duplicate once made safe", {{"R/", ""}, {"R/a:b", "x"}, {"R/a?b", "y"}}, "R/a?b is in the archive twice"},
      {"link", {{"R/", ""}, {"R/link", "/etc/passwd", {}, 0120777u << 16}}, "R/link is a link"},
      {"Windows link", {{"R/", ""}, {"R/junction/", "", {}, 0x410}}, "R/junction/ is a link"},
      {"device", {{"R/", ""}, {"R/tty", "", {}, 0020666u << 16}}, "R/tty is a device or special file"},
      {"file then folder", {{"R/", ""}, {"R/a", "x"}, {"R/a/", ""}}, "R/a/ is both a file and a folder"},
      {"file then child", {{"R/", ""}, {"R/a", "x"}, {"R/a/b.txt", "y"}}, "R/a is both a file and a folder"},
      {"folder not in the archive",
       {{"R/", ""}, {"R/sub/x.txt", "x"}},
       "R/sub/x.txt is in a folder the archive does not hold"},
      {"compressed", {{"R/", ""}, {"R/a.txt", "x", {}, {}, 8}}, "R/a.txt is compressed"},
      {"10,000 entries on 1 MiB of data", bomb, "R/copy0 overlaps another entry or is out of place"},
      {"too many entries", crowd, "it holds more than 250000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path zip = dir.path / "hostile.zip";
    write_bytes(zip, folder_zip(c.parts));
    const auto started = std::chrono::steady_clock::now();
    auto plan = read_unpack_plan(zip);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    auto placed = place_folder_archive(zip, receive, "R.zip", false);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().text(), "cannot unpack R.zip: " + c.reason);
    EXPECT_EQ(placed.error().failure_kind(), FailureKind::refused);
    EXPECT_TRUE(tree_of(receive).empty()) << testing::PrintToString(tree_of(receive));
  }
}

TEST_F(Unpacking, DamagedFileLeavesNothing) {
  std::string bytes = folder_zip({{"R/", ""}, {"R/sub/", ""}, {"R/sub/a.txt", "hello"}});
  bytes[bytes.find("hello")] = 'j';
  write_bytes(dir.path / "damaged.zip", bytes);
  auto plan = read_unpack_plan(dir.path / "damaged.zip");
  ASSERT_TRUE(plan) << plan.error().text();
  auto unpacked = unpack_folder(dir.path / "damaged.zip", *plan, staging, receive);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().text(), "a.txt is damaged");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(tree_of(receive).empty());
}

// A disk that fills up while the folder is written: what was written goes,
// no half folder appears, and the archive stays whole, so it is kept as the
// archive instead.
TEST_F(Unpacking, FullDiskLeavesNoHalfFolder) {
  const char* disk = std::getenv("TAVRO_TEST_SMALL_DISK");
  if (disk == nullptr) return test::rerun_on_small_disk("6m");
  const fs::path tree = dir.path / "Big";
  fs::create_directories(tree / "in");
  for (int i = 0; i < 4; ++i) write_bytes(tree / "in" / ("part" + std::to_string(i)), test::noise(1'000'000, i));
  const fs::path small = fs::path(disk) / "Tavro";
  fs::create_directories(small);
  const fs::path zip = archive_of(tree, fs::path(disk) / "Big.zip");
  auto plan = read_unpack_plan(zip).value();

  auto unpacked = unpack_folder(zip, plan, fs::path(disk) / "stage", small);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().code, ErrorCode::StorageError);
  EXPECT_NE(unpacked.error().cause->text().find("No space left on device"), std::string::npos)
      << unpacked.error().cause->text();
  EXPECT_FALSE(fs::exists(fs::path(disk) / "stage"));
  EXPECT_TRUE(tree_of(small).empty());

  auto placed = place_folder_archive(zip, small, "Big.zip", false);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->path, small / "Big.zip");
  EXPECT_FALSE(placed->folder);
  EXPECT_EQ(placed->kept_because, "no room to unpack it");
  EXPECT_EQ(tree_of(small), std::vector<std::string>{"Big.zip"});
}

TEST_F(Unpacking, KeptArchivesStayArchives) {
  write_bytes(dir.path / "partial", folder_zip({{"R/", ""}, {"R/a.txt", "x"}}));
  auto placed = place_folder_archive(dir.path / "partial", receive, "R.zip", true);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->path, receive / "R.zip");
  EXPECT_FALSE(placed->folder);
  EXPECT_FALSE(placed->kept_because);

  write_bytes(dir.path / "partial", folder_zip({{"R/", ""}, {"R/a.txt", "x"}}));
  placed = place_folder_archive(dir.path / "partial", receive, "R.zip", false);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->path, receive / "R");
  EXPECT_TRUE(placed->folder);
  EXPECT_FALSE(fs::exists(dir.path / "partial"));
  EXPECT_EQ(read_bytes(receive / "R" / "a.txt"), "x");
}

}  // namespace
}  // namespace tavro
