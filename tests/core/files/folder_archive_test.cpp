#include "core/files/folder_archive.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "core/files/folder_format.hpp"
#include "core/files/zip_records.hpp"
#include "tests/support/file_times.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::run_command;
using test::set_time;
using test::shell_quote;
using test::time_of;
using test::write_bytes;

// The whole archive, read in pieces of `piece` bytes.
std::string archive_bytes(FolderArchive& archive, std::size_t piece = 100'000) {
  std::string out;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto n = read_folder_archive(archive, buffer);
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

// zipinfo's lines for the members, in archive order.
std::vector<std::string> member_lines(const fs::path& archive) {
  auto r = run_command("zipinfo " + shell_quote(archive.string()));
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("d") || line.starts_with("-") || line.starts_with("l")) lines.push_back(line);
  return lines;
}

struct Archiving : ::testing::Test {
  test::TempDir dir;
  fs::path tree = dir.path / "Trip photos";

  fs::path write_archive(FolderArchive& archive, std::size_t piece = 100'000) {
    const fs::path out = dir.path / archive.name;
    write_bytes(out, archive_bytes(archive, piece));
    return out;
  }
};

TEST_F(Archiving, TreeWithAnIndependentReader) {
  fs::create_directories(tree / "sub" / "deeper");
  fs::create_directories(tree / "empty");
  write_bytes(tree / "b.txt", "bee\n");
  write_bytes(tree / "A.txt", "capital a\n");
  write_bytes(tree / "a.txt", std::string(100'000, 'a'));
  write_bytes(tree / "zero.txt", "");
  write_bytes(tree / "sub" / "deeper" / "noise.bin", test::noise(300'000));
  write_bytes(tree / "sub" /
                  "\xc3\xa7i\xc3\xa7"
                  "ek.txt",
              "flower\n");  // "çiçek.txt"
  fs::create_symlink(tree / "b.txt", tree / "link-to-file");
  fs::create_symlink(tree / "sub", tree / "link-to-folder");
  fs::create_symlink(dir.path / "nowhere", tree / "dangling");
  set_time(tree / "a.txt", 1'600'000'000);
  set_time(tree / "sub" / "deeper" / "noise.bin", 1'234'567'890);
  set_time(tree / "empty", 1'500'000'000);
  set_time(tree / "sub" / "deeper", 1'400'000'000);

  auto archive = list_folder_archive(tree);
  ASSERT_TRUE(archive) << archive.error().text();
  EXPECT_EQ(archive->name, "Trip photos.zip");
  const std::uint64_t planned = archive->size;
  // Odd pieces, so records and data are split at every kind of boundary.
  const fs::path zip = write_archive(*archive, 7'777);
  EXPECT_EQ(fs::file_size(zip), planned);

  // Byte order inside each folder (capitals first), folders recursed in
  // place, links left out; everything stored, folders 40755, files 100644.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"drwxr-xr-x", "Trip photos/"},
      {"-rw-r--r--", "Trip photos/A.txt"},
      {"-rw-r--r--", "Trip photos/a.txt"},
      {"-rw-r--r--", "Trip photos/b.txt"},
      {"drwxr-xr-x", "Trip photos/empty/"},
      {"drwxr-xr-x", "Trip photos/sub/"},
      {"drwxr-xr-x", "Trip photos/sub/deeper/"},
      {"-rw-r--r--", "Trip photos/sub/deeper/noise.bin"},
      {"-rw-r--r--",
       "Trip photos/sub/\xc3\xa7i\xc3\xa7"
       "ek.txt"},  // 0xC3 sorts after 'd'
      {"-rw-r--r--", "Trip photos/zero.txt"},
  };
  auto lines = member_lines(zip);
  ASSERT_EQ(lines.size(), expected.size()) << testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with(expected[i].first + "  2.0 unx"));
    EXPECT_NE(lines[i].find(" stor "), std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(" " + expected[i].second));
  }

  // Python's reader: the UTF-8 flag exactly for the non-ASCII name, the data
  // descriptor flag for files, the DOS time at 1980-01-01 and the marker.
  auto flags = run_command(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.comment.decode())\n"
      "for i in z.infolist(): print(i.flag_bits, i.date_time[:3], i.filename)' " +
      shell_quote(zip.string()));
  ASSERT_EQ(flags.status, 0) << flags.out;
  EXPECT_EQ(flags.out, folder_archive_comment(archive->resume_key) +
                           "\n0 (1980, 1, 1) Trip photos/\n8 (1980, 1, 1) Trip photos/A.txt\n"
                           "8 (1980, 1, 1) Trip photos/a.txt\n8 (1980, 1, 1) Trip photos/b.txt\n"
                           "0 (1980, 1, 1) Trip photos/empty/\n0 (1980, 1, 1) Trip photos/sub/\n"
                           "0 (1980, 1, 1) Trip photos/sub/deeper/\n8 (1980, 1, 1) Trip photos/sub/deeper/noise.bin\n"
                           "2056 (1980, 1, 1) Trip photos/sub/\xc3\xa7i\xc3\xa7"
                           "ek.txt\n"
                           "8 (1980, 1, 1) Trip photos/zero.txt\n");

  auto tested = run_command("unzip -t " + shell_quote(zip.string()));
  EXPECT_EQ(tested.status, 0) << tested.out;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  // Info-ZIP's unzip restores the contents and, from the extended timestamp
  // fields, the modification times of files and folders.
  auto out = dir.path / "out";
  auto unpacked = run_command("unzip -q " + shell_quote(zip.string()) + " -d " + shell_quote(out.string()));
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;
  for (const fs::path rel : {"A.txt", "a.txt", "b.txt", "zero.txt", "sub/deeper/noise.bin",
                             "sub/\xc3\xa7i\xc3\xa7"
                             "ek.txt"}) {
    EXPECT_EQ(read_bytes(out / "Trip photos" / rel), read_bytes(tree / rel)) << rel;
    EXPECT_EQ(time_of(out / "Trip photos" / rel), time_of(tree / rel)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(out / "Trip photos" / "empty"));
  EXPECT_EQ(time_of(out / "Trip photos" / "empty"), 1'500'000'000);
  EXPECT_EQ(time_of(out / "Trip photos" / "sub" / "deeper"), 1'400'000'000);
}

// The same unchanged folder gives the same bytes and key; any change to its
// listing (a time, a size, a name, one more empty folder) gives another key.
TEST_F(Archiving, SameFolderSameBytesAndChangesChangeTheKey) {
  fs::create_directories(tree / "in");
  write_bytes(tree / "a.bin", test::noise(50'000));
  write_bytes(tree / "in" / "b.bin", test::noise(10'000, 2));
  set_time(tree / "a.bin", 1'600'000'000);
  auto first = list_folder_archive(tree).value();
  auto again = list_folder_archive(tree).value();
  EXPECT_EQ(first.resume_key, again.resume_key);
  EXPECT_EQ(archive_bytes(first, 4096), archive_bytes(again, 65'536));

  std::vector<ResumeKey> keys{first.resume_key};
  auto key_now = [&] { return list_folder_archive(tree).value().resume_key; };
  set_time(tree / "a.bin", 1'600'000'001);
  keys.push_back(key_now());
  write_bytes(tree / "in" / "b.bin", test::noise(10'001, 2));
  set_time(tree / "in" / "b.bin", 1'600'000'000);
  set_time(tree / "in", 1'600'000'000);
  keys.push_back(key_now());
  fs::create_directories(tree / "new");
  set_time(tree / "new", 1'600'000'000);
  keys.push_back(key_now());
  fs::rename(tree / "new", tree / "newer");
  keys.push_back(key_now());
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

TEST_F(Archiving, EmptyFolderHoldsOnlyItsRoot) {
  fs::create_directories(tree);
  auto archive = list_folder_archive(tree).value();
  const fs::path zip = write_archive(archive);
  auto lines = member_lines(zip);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Trip photos/"));
  EXPECT_EQ(run_command("unzip -tq " + shell_quote(zip.string())).status, 0);
}

// A socket or a named pipe among the files (a running program's, say) is
// left out, as links are, and the rest still travels.
TEST_F(Archiving, SpecialFilesAreSkipped) {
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
  auto archive = list_folder_archive(tree);
  ::close(listener);
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_EQ(archive->members.size(), 2u);
  EXPECT_EQ(archive->members[1].name, "Trip photos/a.txt");
}

TEST_F(Archiving, RootNames) {
  EXPECT_EQ(archive_root_name("/"), "Folder");
  EXPECT_EQ(archive_root_name("/home/u/Trip/"), "Trip");
  EXPECT_EQ(archive_root_name("/home/u/bad\xff"), "bad\xef\xbf\xbd");
}

// A member of 4 GiB cannot be stored without ZIP64: the listing fails from
// the file's size, before anything is read or sent. The file is sparse.
TEST_F(Archiving, MemberOfFourGibibytesFailsTheListing) {
  fs::create_directories(tree);
  write_bytes(tree / "a.txt", "small");
  write_bytes(tree / "huge.bin", "");
  fs::resize_file(tree / "huge.bin", zip_member_limit);
  auto archive = list_folder_archive(tree);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().text(), "Trip photos/huge.bin is too large for the archive");
  fs::resize_file(tree / "huge.bin", zip_member_limit - 1);
  EXPECT_TRUE(list_folder_archive(tree));
}

// A file that shrinks after the listing fails the send; one that grows is
// cut at its listed size, so the archive keeps the size it was offered with.
TEST_F(Archiving, FilesChangingAfterTheListing) {
  fs::create_directories(tree);
  write_bytes(tree / "grows.txt", "0123456789");
  auto growing = list_folder_archive(tree).value();
  write_bytes(tree / "grows.txt", "0123456789 and more");
  const fs::path zip = write_archive(growing);
  EXPECT_EQ(fs::file_size(zip), growing.size);
  EXPECT_EQ(run_command("unzip -p " + shell_quote(zip.string())).out, "0123456789");

  auto shrinking = list_folder_archive(tree).value();
  write_bytes(tree / "grows.txt", "short");
  std::vector<std::uint8_t> buffer(1 << 16);
  auto read = read_folder_archive(shrinking, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), (tree / "grows.txt").string() + " shrank while sending");
}

TEST_F(Archiving, MissingFolderFailsTheListing) {
  auto archive = list_folder_archive(dir.path / "gone");
  ASSERT_FALSE(archive);
  EXPECT_TRUE(archive.error().text().starts_with("cannot ")) << archive.error().text();
  EXPECT_TRUE(archive.error().text().ends_with((dir.path / "gone").string() + ": No such file or directory"))
      << archive.error().text();
}

// The records alone: more entries than the 16-bit count holds, and members
// beyond the first 4 GiB (behind a hole in a sparse file), go into ZIP64
// records that Python's reader follows.
TEST(ZipRecords, Zip64EndRecordsForManyEntriesAndFarMembers) {
  test::TempDir dir;
  std::vector<ZipMember> many;
  std::string bytes;
  for (int i = 0; i < 70'000; ++i) {
    ZipMember m{"d" + std::to_string(i) + "/", true, 0, 0, 0, bytes.size()};
    auto header = zip_local_header(m);
    bytes.append(header.begin(), header.end());
    many.push_back(m);
  }
  auto directory = zip_directory(many, bytes.size(), "c");
  EXPECT_EQ(directory.size(), zip_directory_size(many, bytes.size(), "c"));
  bytes.append(directory.begin(), directory.end());
  write_bytes(dir.path / "many.zip", bytes);
  auto listing = run_command(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.infolist()[-1].filename)' " +
      shell_quote((dir.path / "many.zip").string()));
  EXPECT_EQ(listing.out, "70000 d69999/\n");

  const std::uint64_t hole = (4ull << 30) + 12345;
  const std::string data = "far away";
  ZipMember far{"far.txt", false, data.size(), 0, 0, hole};
  far.crc = 0x5E57CF07;  // CRC-32 of "far away"
  std::string tail;
  for (const auto& part :
       {zip_local_header(far), std::vector<std::uint8_t>(data.begin(), data.end()), zip_data_descriptor(far)})
    tail.append(part.begin(), part.end());
  auto far_directory = zip_directory(std::span(&far, 1), hole + tail.size(), "");
  tail.append(far_directory.begin(), far_directory.end());
  {
    std::ofstream out(dir.path / "far.zip", std::ios::binary);
    out.seekp(static_cast<std::streamoff>(hole));
    out << tail;
  }
  auto far_read = run_command(
      "python3 -c 'import sys, zipfile\n"
      "print(zipfile.ZipFile(sys.argv[1]).read(\"far.txt\").decode())' " +
      shell_quote((dir.path / "far.zip").string()));
  EXPECT_EQ(far_read.out, "far away\n") << far_read.out;
}

}  // namespace
}  // namespace tavro
