#include "core/base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

constexpr fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
#endif

// Received clipboard text and the paired devices live in these files: other
// users of the machine must not read them, whatever was there before.
// Windows files have no mode bits (their folder's access list rules there),
// so only the replacing itself is checked on Windows.
TEST(AtomicFile, WritesOwnerOnlyFiles) {
  test::TempDir dir;
  const fs::path fresh = dir.path / "inbox.json";
  ASSERT_TRUE(replace_file(fresh, "[]"));
#ifndef _WIN32
  EXPECT_EQ(mode_of(fresh), owner_only);
#endif

  const fs::path old = dir.path / "peers.json";
  std::ofstream(old) << "{}";
  std::ofstream(temporary_sibling(old)) << "left over";
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(temporary_sibling(old), fs::perms::all);
  ASSERT_TRUE(replace_file(old, "[]"));
  EXPECT_EQ(read_file_if_exists(old).value(), std::optional<std::string>("[]"));
  EXPECT_FALSE(fs::exists(temporary_sibling(old)));
#ifndef _WIN32
  EXPECT_EQ(mode_of(old), owner_only);
#endif
}

}  // namespace
}  // namespace tavro
