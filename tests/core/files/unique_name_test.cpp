#include "core/files/unique_name.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/path_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

TEST(UniqueName, NumberedNames) {
  struct Case {
    std::string name;
    std::uint32_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"photo.jpg", 0, "photo.jpg"},     {"photo.jpg", 2, "photo (2).jpg"},
      {"report.pdf", 1, "report (1).pdf"}, {".profile", 1, ".profile (1)"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"}, {"README", 10000, "README (10000)"},
      // At the length limit the stem gives way, on a character boundary.
      {std::string(251, 'a') + ".txt", 1, std::string(247, 'a') + " (1).txt"},
      {std::string(245, 'a') + "\xc3\xa9.txt", 12, std::string(245, 'a') + " (12).txt"},
      {"\xc3\xa9" + std::string(253, 'b'), 3, "\xc3\xa9" + std::string(249, 'b') + " (3)"},
      {"a." + std::string(253, 'e'), 1, "a." + std::string(249, 'e') + " (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected);
}

// A folder has no extension: the number goes at the end of the whole name.
TEST(UniqueName, NumberedFolderNames) {
  EXPECT_EQ(numbered_folder_name("Photos", 0), "Photos");
  EXPECT_EQ(numbered_folder_name("v1.2 release", 1), "v1.2 release (1)");
  EXPECT_EQ(numbered_folder_name(std::string(250, 'a') + "\xc3\xa9"
                                                         "b",
                                 3),
            std::string(250, 'a') + " (3)");
}

// Folders move without replacing anything, taken names numbered.
TEST(UniqueName, FoldersMoveToTheFirstFreeName) {
  test::TempDir dir;
  fs::create_directories(dir.path / "into" / "Trip");
  fs::create_directories(dir.path / "into" / "Trip (1)" / "kept");
  for (const char* want : {"Trip (2)", "Trip (3)"}) {
    fs::create_directories(dir.path / "staged" / "inner");
    auto moved = move_folder_to_unique_name(dir.path / "staged", dir.path / "into", "Trip");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(*moved, dir.path / "into" / want);
    EXPECT_TRUE(fs::is_directory(*moved / "inner"));
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "into" / "Trip (1)" / "kept"));
  EXPECT_EQ(move_folder_no_replace(dir.path / "missing", dir.path / "into" / "New").error().text().find("cannot move"),
            0u);
}

struct Receives : ::testing::Test {
  test::TempDir dir;
  fs::path incoming = dir.path / "incoming";
  fs::path folder = dir.path / "received";

  void SetUp() override { fs::create_directories(folder); }

  // Stores a fresh file with `contents` under `name`, as a finished receive.
  Result<fs::path> receive(const std::string& name, const std::string& contents) const {
    write_bytes(incoming, contents);
    return move_to_unique_name(incoming, folder, name);
  }
};

TEST_F(Receives, SameNameThreeTimesGetsNumbers) {
  for (std::string contents : {"one", "two", "three"}) ASSERT_TRUE(receive("photo.jpg", contents));
  EXPECT_EQ(read_bytes(folder / "photo.jpg"), "one");
  EXPECT_EQ(read_bytes(folder / "photo (1).jpg"), "two");
  EXPECT_EQ(read_bytes(folder / "photo (2).jpg"), "three");
  EXPECT_FALSE(fs::exists(incoming));
}

TEST_F(Receives, NamesAtTheLengthLimitAreStoredTwice) {
  const std::string name = std::string(251, 'n') + ".txt";
  ASSERT_EQ(receive(name, "one"), folder / name);
  auto second = receive(name, "two");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, folder / (std::string(247, 'n') + " (1).txt"));
  EXPECT_EQ(read_bytes(*second), "two");
}

// Names arrive as UTF-8 and are stored as those characters, whatever the
// system's own narrow encoding is.
TEST_F(Receives, NonAsciiNamesKeepTheirCharacters) {
  const std::vector<std::string> names = {"Gr\xc3\xbc\xc3\x9f" "e.txt", "\xe6\x97\xa5\xe8\xa8\x98.md",
                                          "\xf0\x9f\x93\xb7 photo.jpg"};
  for (const auto& name : names) {
    auto stored = receive(name, name);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(utf8_from_path(stored->filename()), name);
    EXPECT_EQ(read_bytes(folder / path_from_utf8(name)), name);
  }
  auto again = receive(names[0], "second");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(utf8_from_path(again->filename()), "Gr\xc3\xbc\xc3\x9f" "e (1).txt");
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) listed.push_back(utf8_from_path(entry.path().filename()));
  EXPECT_EQ(listed.size(), 4u);
  for (const auto& name : names) EXPECT_NE(std::ranges::find(listed, name), listed.end()) << name;
}

TEST_F(Receives, DotFileTwice) {
  ASSERT_EQ(receive(".profile", "a"), folder / ".profile");
  ASSERT_EQ(receive(".profile", "b"), folder / ".profile (1)");
  EXPECT_EQ(read_bytes(folder / ".profile (1)"), "b");
}

// Another program creates the chosen name just before the move: the move
// itself notices, and neither file is touched.
TEST_F(Receives, NameTakenAtTheLastMomentIsNotReplaced) {
  write_bytes(incoming, "received");
  write_bytes(folder / "a.txt", "theirs");
  for (auto move : {&move_no_replace, &move_by_link}) {
    auto outcome = move(incoming, folder / "a.txt");
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, MoveOutcome::Taken);
    EXPECT_EQ(read_bytes(folder / "a.txt"), "theirs");
    EXPECT_EQ(read_bytes(incoming), "received");
  }
  auto moved = move_by_link(incoming, folder / "b.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, MoveOutcome::Moved);
  EXPECT_EQ(read_bytes(folder / "b.txt"), "received");
  EXPECT_FALSE(fs::exists(incoming));
}

// A link whose target is missing still occupies its name.
TEST_F(Receives, DanglingLinkCountsAsTaken) {
  std::error_code refused;
  fs::create_symlink(dir.path / "nowhere", folder / "a.txt", refused);
  // Windows lets only some accounts make links.
  if (refused) GTEST_SKIP() << "this system made no symbolic link: " << refused.message();
  EXPECT_EQ(receive("a.txt", "x"), folder / "a (1).txt");
  EXPECT_TRUE(fs::is_symlink(folder / "a.txt"));
}

TEST_F(Receives, GivesUpAfterTenThousandNumbers) {
  for (std::uint32_t n = 0; n <= unique_name_attempts; ++n) write_bytes(folder / numbered_name("x.bin", n), "");
  auto r = receive("x.bin", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::StorageError);
  EXPECT_EQ(r.error().text(), "receiver could not store the file");
  EXPECT_EQ(read_bytes(incoming), "data");
}

TEST_F(Receives, MoveFailureIsAStorageError) {
  auto r = move_to_unique_name(dir.path / "missing", folder, "a.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::StorageError);
  ASSERT_TRUE(r.error().cause);
  EXPECT_NE(r.error().cause->message.find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace tavro
