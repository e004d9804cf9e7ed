#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/base/atomic_file.hpp"
#include "desktop/app/outbox.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// 64 hex digits, the form of a device id; the two-digit "ab" below is refused.
const std::string peer_a(64, 'a');
const std::string peer_b(64, 'b');

// The two zeros are size and modification time, which a text does not have.
OutboxEntry text_entry(std::string id, std::string peer, std::uint64_t queued) {
  return OutboxEntry{std::move(id), std::move(peer), OutboxKind::Text, "hello", 0, 0, queued};
}

TEST(Outbox, SavedEntriesComeBackInOrderFromAnOwnerOnlyFile) {
  TempDir dir;
  const fs::path file = dir.path / "outbox.json";
  // The nanosecond time needs more than the 53 bits a double holds exactly, so it only comes back
  // equal if it stays an integer in the JSON.
  OutboxEntries entries{text_entry("1", peer_a, 10), {"2", peer_b, OutboxKind::Text, "https://x.org/", 0, 0, 11},
                        {"3", peer_a, OutboxKind::File, "/tmp/r.pdf", 1234, 1'700'000'000'123'456'789, 12},
                        {"4", peer_a, OutboxKind::Folder, "/tmp/Photos", 0, 0, 13}};
  ASSERT_TRUE(save_outbox(file, entries));
  EXPECT_EQ(load_outbox(file), entries);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(load_outbox(dir.path / "missing.json").empty());
}

TEST(Outbox, BadFilesAreRefusedWithTheirReason) {
  // A valid entry. The later cases each replace one value in it, so that value alone explains the
  // refusal.
  const std::string good = R"({"id":"1","peer":")" + peer_a +
                           R"(","kind":"text","text":"x","size":0,"modified_ns":0,"queued":1})";
  struct Case {
    std::string json, reason;
  };
  const Case cases[] = {
      {"{", "not a JSON array"},
      {"{}", "not a JSON array"},
      {"[1]", "an entry is not an object"},
      {R"([{"id":"1"}])", "an entry lacks a field"},
      {"[" + std::regex_replace(good, std::regex("\"text\",\"text"), "\"zip\",\"text") + "]", "unknown kind zip"},
      {"[" + std::regex_replace(good, std::regex(peer_a), "ab") + "]", "bad device id ab"},
      {"[" + std::regex_replace(good, std::regex("\"size\":0"), "\"size\":-5") + "]", "a negative size or time"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_outbox(c.json);
    ASSERT_FALSE(parsed) << c.json;
    EXPECT_EQ(parsed.error().text(), c.reason) << c.json;
  }
  EXPECT_TRUE(parse_outbox("[" + good + "]"));
  std::string many = "[";
  // The loop runs through i == outbox_capacity and so makes one entry too many: 1001 for a limit
  // of 1000.
  for (std::size_t i = 0; i <= outbox_capacity; ++i) many += (i ? "," : "") + good;
  EXPECT_EQ(parse_outbox(many + "]").error().text(), "more than 1000 entries");
}

TEST(Outbox, ADamagedFileIsKeptAsideAndLogged) {
  TempDir dir;
  test::LogCapture log;
  const fs::path file = dir.path / "outbox.json";
  std::ofstream(file) << "[{\"id\": broken";
  EXPECT_TRUE(load_outbox(file).empty());
  EXPECT_FALSE(fs::exists(file));
  std::ifstream aside(dir.path / "outbox.json.bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "[{\"id\": broken");
  EXPECT_TRUE(log.contains("error the outbox " + file.string() + " is damaged (not a JSON array); kept as " +
                           file.string() + ".bad and started empty"));
}

TEST(Outbox, EntriesOfSevenDaysExpire) {
  const std::uint64_t now = 2'000'000'000'000;
  OutboxEntries entries{text_entry("old", peer_a, now - max_outbox_age_ms),
                        text_entry("young", peer_a, now - max_outbox_age_ms + 1),
                        text_entry("future", peer_b, now + 5)};
  auto expired = take_expired(entries, now);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, "old");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "young");
  EXPECT_EQ(entries[1].id, "future");
}

TEST(Outbox, AFileThatChangedOrVanishedIsStale) {
  TempDir dir;
  const fs::path file = dir.path / "report.pdf";
  std::ofstream(file) << "first";
  auto facts = file_facts(file).value();
  OutboxEntry entry{"1", peer_a, OutboxKind::File, file.string(), facts.size, facts.modified_ns, 0};
  EXPECT_EQ(stale_reason(entry), std::nullopt);
  // From 5 bytes to 17, so the size gives the change away even if the clock has not moved on.
  std::ofstream(file) << "second and longer";
  EXPECT_EQ(stale_reason(entry), file.string() + " changed after it was queued");
  // Same size, other time.
  auto now = file_facts(file).value();
  // With the size brought up to date, only the time can still differ.
  entry.size = now.size;
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  EXPECT_EQ(stale_reason(entry), file.string() + " changed after it was queued");
  fs::remove(file);
  EXPECT_EQ(stale_reason(entry), "cannot read " + file.string() + ": No such file or directory");

  // The zeros do not match the folder's real time, yet it is not stale: size and time are compared
  // for files only.
  OutboxEntry folder{"2", peer_a, OutboxKind::Folder, dir.path.string(), 0, 0, 0};
  EXPECT_EQ(stale_reason(folder), std::nullopt);
  EXPECT_EQ(stale_reason(text_entry("3", peer_a, 0)), std::nullopt);
}

}  // namespace
}  // namespace tavro
