#include "core/files/folder_pack.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <regex>
#include <unistd.h>

#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_command;
using test::shell_quote;
using test::write_bytes;

// zipinfo's lines for the members, in archive order: permissions, version,
// system, size, text/binary flag, method, date, time, name.
std::vector<std::string> member_lines(const fs::path& archive) {
  auto r = run_command("zipinfo -T " + shell_quote(archive.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("d") || line.starts_with("-") || line.starts_with("l")) lines.push_back(line);
  return lines;
}

// Text that compresses to different sizes at different DEFLATE levels.
std::string word_list() {
  const char* words[] = {"apple ", "river ", "stone ", "cloud ", "ember ", "frost ", "maple ", "quartz "};
  std::string out;
  std::uint32_t x = 12345;
  for (int i = 0; i < 40'000; ++i) {
    x = x * 1103515245 + 12345;
    out += words[(x >> 16) % 8];
  }
  return out;
}

struct Packing : ::testing::Test {
  test::TempDir dir;
  fs::path tree = dir.path / "Trip photos";
  fs::path temp = dir.path / "tmp";

  void SetUp() override { fs::create_directories(temp); }
};

TEST_F(Packing, TreeWithAnIndependentReader) {
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(tree / "empty");
  write_bytes(tree / "b.txt", "bee\n");
  write_bytes(tree / "words.txt", word_list());
  write_bytes(tree / "A.txt", "capital a\n");
  write_bytes(tree / "a.txt", std::string(100'000, 'a'));
  write_bytes(tree / "sub" / "deeper" / "noise.bin", test::noise(300'000));
  write_bytes(tree / "sub" / "\xc3\xa7i\xc3\xa7" "ek.txt", "flower\n");  // "çiçek.txt"
  fs::create_symlink(tree / "b.txt", tree / "link-to-file");
  fs::create_symlink(tree / "sub", tree / "link-to-folder");
  fs::create_symlink(dir.path / "nowhere", tree / "dangling");

  auto archive = pack_folder(tree, temp);
  ASSERT_TRUE(archive) << archive.error().text();
  const std::regex folder_name("tavro-zip-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(archive->parent_path().filename().string(), folder_name)) << *archive;
  EXPECT_EQ(archive->parent_path().parent_path(), temp);
  EXPECT_EQ(archive->filename(), "Trip photos.zip");

  auto lines = member_lines(*archive);
  // Byte order inside each folder (capitals first), folders recursed in place,
  // links left out; folders 40755 and stored, files 100644 and deflated at
  // the normal level; all at 1980-01-01 00:00:00.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"drwxr-xr-x", "Trip photos/"},
      {"-rw-r--r--", "Trip photos/A.txt"},
      {"-rw-r--r--", "Trip photos/a.txt"},
      {"-rw-r--r--", "Trip photos/b.txt"},
      {"drwxr-xr-x", "Trip photos/empty/"},
      {"drwxr-xr-x", "Trip photos/sub/"},
      {"drwxr-xr-x", "Trip photos/sub/deeper/"},
      {"-rw-r--r--", "Trip photos/sub/deeper/noise.bin"},
      {"-rw-r--r--", "Trip photos/sub/\xc3\xa7i\xc3\xa7" "ek.txt"},  // 0xC3 sorts after 'd'
      {"-rw-r--r--", "Trip photos/words.txt"},
  };
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto& [mode, name] = expected[i];
    const bool folder = mode.starts_with("d");
    EXPECT_TRUE(lines[i].starts_with(mode + "  2.0 unx"));
    EXPECT_NE(lines[i].find(folder ? " stor 19800101.000000 " : " defN 19800101.000000 "), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(" " + name));
  }

  // The UTF-8 flag (general purpose bit 11) is set exactly for the
  // non-ASCII name; Python's reader decodes names by that flag.
  auto flags = run_command("python3 -c 'import sys, zipfile\n"
                           "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.flag_bits, i.filename)' " +
                           shell_quote(archive->string()));
  ASSERT_EQ(flags.status, 0);
  EXPECT_EQ(flags.out,
            "0 Trip photos/\n0 Trip photos/A.txt\n0 Trip photos/a.txt\n0 Trip photos/b.txt\n"
            "0 Trip photos/empty/\n0 Trip photos/sub/\n0 Trip photos/sub/deeper/\n0 Trip photos/sub/deeper/noise.bin\n"
            "2048 Trip photos/sub/\xc3\xa7i\xc3\xa7" "ek.txt\n0 Trip photos/words.txt\n");

  // Each member's compressed size is what DEFLATE level 6 gives for its
  // bytes (levels 1 and 9 give other sizes for the word list).
  auto levels = run_command("python3 -c 'import sys, zipfile, zlib\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "def size(data, level):\n"
                            "  c = zlib.compressobj(level, zlib.DEFLATED, -15)\n"
                            "  return len(c.compress(data) + c.flush())\n"
                            "for i in z.infolist():\n"
                            "  if not i.is_dir(): print(i.compress_size == size(z.read(i), 6), "
                            "size(z.read(i), 1) != size(z.read(i), 6) != size(z.read(i), 9))' " +
                            shell_quote(archive->string()));
  EXPECT_EQ(levels.out, "True False\nTrue False\nTrue False\nTrue False\nTrue False\nTrue True\n") << levels.out;

  auto tested = run_command("unzip -t " + shell_quote(archive->string()));
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  auto out = dir.path / "out";
  auto unpacked = run_command("unzip -q " + shell_quote(archive->string()) + " -d " + shell_quote(out.string()));
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  for (const fs::path rel : {"A.txt", "a.txt", "b.txt", "sub/deeper/noise.bin", "sub/\xc3\xa7i\xc3\xa7" "ek.txt",
                            "words.txt"})
    EXPECT_EQ(read_bytes(out / "Trip photos" / rel), read_bytes(tree / rel)) << rel;
  EXPECT_TRUE(fs::is_directory(out / "Trip photos" / "empty"));
}

TEST_F(Packing, EmptyFolderHoldsOnlyItsRoot) {
  fs::create_directories(tree);
  auto archive = pack_folder(tree, temp);
  ASSERT_TRUE(archive);
  auto lines = member_lines(*archive);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Trip photos/"));
  EXPECT_EQ(run_command("unzip -tq " + shell_quote(archive->string())).status, 0);
}

// A socket or a named pipe among the files (a running program's, say) is
// left out, as links are, and the rest still travels.
TEST_F(Packing, SpecialFilesAreSkipped) {
  fs::create_directories(tree);
  write_bytes(tree / "a.txt", "a");
  ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (tree / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  auto archive = pack_folder(tree, temp);
  ::close(listener);
  ASSERT_TRUE(archive) << archive.error().text();
  auto lines = member_lines(*archive);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(" Trip photos/a.txt")) << lines[1];
}

TEST_F(Packing, RootNames) {
  EXPECT_EQ(archive_root_name("/"), "Folder");
  EXPECT_EQ(archive_root_name("/home/u/Trip/"), "Trip");
  EXPECT_EQ(archive_root_name("/home/u/bad\xff"), "bad\xef\xbf\xbd");
}

// A member of 4 GiB cannot be stored without ZIP64: the archive fails, and it
// does so from the file's size before compressing anything. The file is
// sparse, so this costs no disk space and no time.
TEST_F(Packing, MemberOfFourGibibytesFailsTheArchive) {
  fs::create_directories(tree);
  write_bytes(tree / "a.txt", "small");
  write_bytes(tree / "huge.bin", "");
  fs::resize_file(tree / "huge.bin", 4ull << 30);
  auto archive = pack_folder(tree, temp);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(), "Trip photos/huge.bin is too large for the archive");
}

TEST_F(Packing, SizeLimitIsJustBelowFourGibibytes) {
  fs::create_directories(tree);
  write_bytes(tree / "edge.bin", "");
  fs::resize_file(tree / "edge.bin", zip_member_limit);
  auto r = write_folder_archive(tree, "Trip photos", temp / "edge.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Trip photos/edge.bin is too large for the archive");
}

// A source whose size is not known in advance (a pipe) hits the limit while
// streaming; the limit is lowered so the test need not push 4 GiB through.
TEST_F(Packing, MemberReachingTheLimitWhileStreamingFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data = test::noise(5000);
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  FileHandle source(fds[0]);

  auto zip = zip_create(temp / "limited.zip", 4000);
  ASSERT_TRUE(zip);
  auto r = zip_add_file(*zip, "piped.bin", source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "piped.bin is too large for the archive");

  // Below the limit the same data go in.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  FileHandle again(fds[0]);
  auto roomy = zip_create(temp / "roomy.zip", 6000);
  ASSERT_TRUE(roomy);
  ASSERT_TRUE(zip_add_file(*roomy, "piped.bin", again));
  ASSERT_TRUE(zip_finish(*roomy));
  EXPECT_EQ(run_command("unzip -p " + shell_quote((temp / "roomy.zip").string())).out, data);
}

TEST_F(Packing, PreparingAPathToSend) {
  fs::create_directories(tree);
  write_bytes(dir.path / "file.txt", "x");
  fs::create_symlink(tree, dir.path / "link-to-folder");

  EXPECT_EQ(prepare_send_path(dir.path / "file.txt", temp), dir.path / "file.txt");
  EXPECT_EQ(prepare_send_path(dir.path / "missing", temp), dir.path / "missing");
  EXPECT_EQ(prepare_send_path(dir.path / "link-to-folder", temp), dir.path / "link-to-folder");

  auto packed = prepare_send_path(tree, temp);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->filename(), "Trip photos.zip");
  EXPECT_TRUE(fs::is_regular_file(*packed));

  // Packed afresh each time, into its own folder.
  auto again = prepare_send_path(tree, temp);
  ASSERT_TRUE(again);
  EXPECT_NE(again->parent_path(), packed->parent_path());
}

TEST_F(Packing, MissingFolderFailsTheArchive) {
  auto archive = pack_folder(dir.path / "gone", temp);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(), "cannot list " + (dir.path / "gone").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavro
