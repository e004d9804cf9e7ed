#include "core/files/zip_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::run_command;
using test::shell_quote;

FileHandle open_bytes(const fs::path& path, const std::string& bytes) {
  {
    FileHandle out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(::write(out.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  return FileHandle(::open(path.c_str(), O_RDONLY));
}

// Python's reader lists "name size" per member and prints the first
// member's contents, as an independent check of the records.
std::string python_listing(const fs::path& archive) {
  auto r = run_command("python3 -c 'import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1])\n"
                       "print(len(z.infolist()), z.infolist()[-1].filename, z.read(z.infolist()[-1]).decode())' " +
                       shell_quote(archive.string()));
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// More entries than the 16-bit count holds: the end record points to a
// ZIP64 end record, and readers see every entry.
TEST(ZipWriter, ManyEntries) {
  test::TempDir dir;
  auto path = dir.path / "many.zip";
  auto zip = zip_create(path);
  ASSERT_TRUE(zip);
  for (int i = 0; i < 70'000; ++i) ASSERT_TRUE(zip_add_directory(*zip, "d" + std::to_string(i) + "/"));
  auto last = open_bytes(dir.path / "last", "the end");
  ASSERT_TRUE(zip_add_file(*zip, "last.txt", last));
  ASSERT_TRUE(zip_finish(*zip));
  EXPECT_EQ(python_listing(path), "70001 last.txt the end\n");
  EXPECT_EQ(run_command("unzip -tqq " + shell_quote(path.string())).status, 0);
}

// Members beyond the first 4 GiB of the archive: their header offsets and the
// directory's offset go into ZIP64 records. The 4 GiB in front are a hole in
// a sparse file, like the program in front of a self-extracting archive.
TEST(ZipWriter, MembersBeyondFourGibibytes) {
  test::TempDir dir;
  auto path = dir.path / "far.zip";
  auto zip = zip_create(path);
  ASSERT_TRUE(zip);
  const off_t hole = (4ll << 30) + 12345;
  ASSERT_EQ(::lseek(zip->file.fd, hole, SEEK_SET), hole);
  zip->position = static_cast<std::uint64_t>(hole);
  ASSERT_TRUE(zip_add_directory(*zip, "far/"));
  auto source = open_bytes(dir.path / "src", "far away");
  ASSERT_TRUE(zip_add_file(*zip, "far/away.txt", source));
  ASSERT_TRUE(zip_finish(*zip));
  EXPECT_EQ(python_listing(path), "2 far/away.txt far away\n");
  EXPECT_EQ(run_command("unzip -p " + shell_quote(path.string()) + " far/away.txt").out, "far away");
}

}  // namespace
}  // namespace tavro
