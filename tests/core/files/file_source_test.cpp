#include "core/files/file_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/write_file.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;

void set_modified(const fs::path& path, std::int64_t seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileName, LastComponent) {
  struct Case {
    fs::path path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/home/u/a.txt", "a.txt"}, {"rel/dir/", "dir"},  {"x/.", "x"},          {"a.txt", "a.txt"},
      {"/", std::nullopt},        {"", std::nullopt},   {"x/..", std::nullopt}, {"/tmp/bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_name_text(c.path), c.name);
  }
}

TEST(SendFacts, NameSizeTimeAndKey) {
  test::TempDir dir;
  auto path = dir.path / "notes.txt";
  test::write_bytes(path, "hello");
  set_modified(path, 1'700'000'000);
  auto facts = read_send_file_facts(path);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->name, "notes.txt");
  EXPECT_EQ(facts->size, 5u);
  EXPECT_EQ(facts->modified_seconds, 1'700'000'000u);  // whole seconds
  EXPECT_EQ(facts->resume_key, resume_key("notes.txt", 5, 1'700'000'000));

  set_modified(path, -86'400);  // 1969
  EXPECT_EQ(read_send_file_facts(path)->modified_seconds, 0u);
}

TEST(SendFacts, Failures) {
  test::TempDir dir;
  auto missing = dir.path / "missing.txt";
  auto r = read_send_file_facts(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot read " + missing.string() + ": No such file or directory");

  r = read_send_file_facts(dir.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dir.path.string() + " is not a file");
}

TEST(SendFile, ChunksAfterTheAcceptedPrefix) {
  test::TempDir dir;
  auto path = dir.path / "data.bin";
  const std::string whole = test::noise(700'000);
  test::write_bytes(path, whole);
  auto source = open_file_source(path);
  ASSERT_TRUE(source);
  std::vector<std::uint8_t> buffer(transfer_chunk_size);

  const std::uint64_t offset = 100'000;
  auto hasher = hash_file_prefix(source->file, offset, buffer);
  ASSERT_TRUE(hasher);
  std::string sent;
  std::vector<std::size_t> sizes;
  for (std::uint64_t done = offset; done < whole.size();) {
    auto chunk = read_next_chunk(*source, done, whole.size(), buffer);
    ASSERT_TRUE(chunk) << chunk.error().text();
    hasher->update(*chunk);
    sent.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    sizes.push_back(chunk->size());
    done += chunk->size();
  }
  EXPECT_EQ(sent, whole.substr(offset));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'712}));
  EXPECT_EQ(hasher->finish(),
            blake3_digest({reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()}));
}

TEST(SendFile, FileCutByAnotherProgram) {
  test::TempDir dir;
  auto path = dir.path / "data.bin";
  test::write_bytes(path, std::string(1000, 'x'));
  auto source = open_file_source(path);
  ASSERT_TRUE(source);
  std::vector<std::uint8_t> buffer(transfer_chunk_size);

  // The receiver claims more than the file now holds.
  auto prefix = hash_file_prefix(source->file, 1001, buffer);
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error().text(), "early eof");

  ASSERT_TRUE(hash_file_prefix(source->file, 500, buffer));
  ASSERT_EQ(::truncate(path.c_str(), 500), 0);
  auto chunk = read_next_chunk(*source, 500, 1000, buffer);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().text(), path.string() + " shrank while sending");
}

TEST(SendFile, OpenFailure) {
  auto r = open_file_source("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot open /nonexistent/x: No such file or directory");
}

}  // namespace
}  // namespace tavro
