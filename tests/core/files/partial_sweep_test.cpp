#include "core/files/partial_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/files/receive_paths.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct PartialSweep : ::testing::Test {
  test::TempDir dir;
  fs::path receive = dir.path / "Tavro";
  fs::path partials = partial_folder(receive);
  const std::int64_t now_s = 1'800'000'000;
  fs::file_time_type now =
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)));

  void SetUp() override { fs::create_directories(partials); }
  fs::path partial(const std::string& name, std::size_t size, std::int64_t age_s) {
    const fs::path p = partials / name;
    test::write_bytes(p, std::string(size, 'x'));
    test::set_time(p, now_s - age_s);
    return p;
  }
  static std::vector<std::string> names(const std::vector<RemovedPartial>& removed) {
    std::vector<std::string> out;
    for (const auto& r : removed)
      out.push_back(r.path.filename().string() + " " + std::to_string(r.size) + " " + r.why);
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(PartialSweep, OldFilesGoAlwaysEmptyOnesAndCutUnpacksOnlyAtStart) {
  const std::int64_t week = 7 * 24 * 3600;
  partial("old.part", 10, week);
  partial("fresh.part", 10, week - 60);
  partial("empty.part", 0, 60);
  partial("not-ours.txt", 5, 2 * week);
  fs::create_directories(partials / "cut.unpack" / "inner");
  test::write_bytes(partials / "cut.unpack" / "inner" / "f", "f");

  EXPECT_EQ(names(sweep_partial_files(receive, now, false)),
            std::vector<std::string>{"old.part 10 untouched for 7 days"});
  EXPECT_TRUE(fs::exists(partials / "empty.part"));
  EXPECT_TRUE(fs::exists(partials / "cut.unpack"));

  EXPECT_EQ(names(sweep_partial_files(receive, now, true)),
            (std::vector<std::string>{"cut.unpack 0 an unpack cut short", "empty.part 0 empty"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(partials)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"fresh.part", "not-ours.txt"}));
}

TEST_F(PartialSweep, TheFolderGoesWhenItEmptiesAndAMissingOneIsNothingToDo) {
  partial("old.part", 3, 8 * 24 * 3600);
  EXPECT_EQ(sweep_partial_files(receive, now, true).size(), 1u);
  EXPECT_FALSE(fs::exists(partials));
  EXPECT_TRUE(sweep_partial_files(receive, now, true).empty());
}

TEST_F(PartialSweep, WaitingFilesAreCountedAndClearedUnlessInUse) {
  partial("a.part", 10, 3600);
  partial("b.part", 5, 3600);
  partial("writing.part", 7, 30);
  partial("other.txt", 100, 3600);
  auto waiting = waiting_partial_files(receive);
  EXPECT_EQ(waiting.files, 3u);
  EXPECT_EQ(waiting.bytes, 22u);
  EXPECT_EQ(names(clear_partial_files(receive, now, 120s)),
            (std::vector<std::string>{"a.part 10 cleared", "b.part 5 cleared"}));
  waiting = waiting_partial_files(receive);
  EXPECT_EQ(waiting.files, 1u);
  EXPECT_EQ(waiting.bytes, 7u);
  EXPECT_EQ(waiting_partial_files(dir.path / "nowhere").files, 0u);
}

TEST_F(PartialSweep, OldFolderArchivesOfThisUserGo) {
  const fs::path temp = dir.path / "tmp";
  const fs::path old = temp / "tavro-zip-0f4c2a52-52f1-4c1e-9a43-1b0c3f5a7d21";
  fs::create_directories(old);
  test::write_bytes(old / "Photos.zip", "PK");
  fs::create_directories(temp / "tavro-zip-not-a-uuid");
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "tavro-zip-1f4c2a52-52f1-4c1e-9a43-1b0c3f5a7d21");
  EXPECT_EQ(sweep_old_folder_archives(temp), std::vector<fs::path>{old});
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(temp / "tavro-zip-not-a-uuid"));
  EXPECT_TRUE(fs::exists(temp / "tavro-zip-1f4c2a52-52f1-4c1e-9a43-1b0c3f5a7d21"));
  EXPECT_TRUE(fs::exists(temp / "elsewhere"));
}

}  // namespace
}  // namespace tavro
