// The highest address record sequence kept per paired device: what a
// replayed record is measured against, and the file that carries it over a
// restart.

#include "core/lookup/seen_records.hpp"

#include <gtest/gtest.h>

#include "core/base/atomic_file.hpp"
#include "core/lookup/address_lookup.hpp"
#include "tests/core/lookup/record_keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

constexpr std::uint64_t signed_at = 1'800'000'000;

FetchedRecord record_of(const Key& key, std::uint64_t seq) {
  AddressRecord record{NodeAddress{key.id, {relay("https://r.example/")}}, seq, signed_at};
  return {"s", std::optional<std::vector<std::uint8_t>>{sign_record(record, key.seed).value()}};
}

TEST(NewestValidRecord, RefusesRecordsOlderThanTheHighestSeen) {
  const auto peer = key_from(1);
  struct Case {
    std::uint64_t seq;
    std::uint64_t seen;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{49, 50, false}, {50, 50, true}, {51, 50, true}, {1, 0, true}}) {
    auto outcome = newest_valid_record({record_of(peer, c.seq)}, peer.id, signed_at, c.seen);
    EXPECT_EQ(outcome.record.has_value(), c.kept) << c.seq << " after " << c.seen;
    if (!c.kept) {
      EXPECT_EQ(outcome.problems,
                std::vector<std::string>{"s: an older record than one already seen (sequence 49, seen 50)"});
    }
  }
  // A replay beside the current record does not hide it.
  auto outcome = newest_valid_record({record_of(peer, 10), record_of(peer, 60)}, peer.id, signed_at, 50);
  ASSERT_TRUE(outcome.record);
  EXPECT_EQ(outcome.record->seq, 60u);
}

TEST(SeenRecords, KeepsTheHighestAcrossARestartForPairedDevicesOnly) {
  TempDir dir;
  const auto path = dir.path / "record_seqs.json";
  const auto a = key_from(1).id;
  const auto b = key_from(2).id;
  auto seen = SeenRecords::load(path).value();
  EXPECT_EQ(seen->highest(a), 0u);
  auto paired = [&](const PeerId&) { return true; };
  // Millisecond timestamps as devices number their records, beyond 32 bits.
  const std::uint64_t big = 1'800'000'000'123;
  ASSERT_TRUE(seen->note(a, big, paired));
  ASSERT_TRUE(seen->note(b, 7, paired));
  ASSERT_TRUE(seen->note(a, 5, paired));  // lower: changes nothing
  EXPECT_EQ(seen->highest(a), big);

  auto reloaded = SeenRecords::load(path).value();
  EXPECT_EQ(reloaded->highest(a), big);
  EXPECT_EQ(reloaded->highest(b), 7u);

  // Once b is unpaired, the next note drops it from memory and the file.
  ASSERT_TRUE(reloaded->note(a, big + 1, [&](const PeerId& id) { return id == a; }));
  EXPECT_EQ(reloaded->highest(b), 0u);
  EXPECT_EQ(SeenRecords::load(path).value()->highest(b), 0u);
  EXPECT_FALSE(std::filesystem::exists(temporary_sibling(path)));
}

TEST(SeenRecords, AFileThatDoesNotReadBackIsRefusedWithItsReason) {
  TempDir dir;
  const auto path = dir.path / "record_seqs.json";
  for (const char* text : {"[]", "{\"nope\": 1}", "not json"}) {
    ASSERT_TRUE(replace_file(path, text));
    auto loaded = SeenRecords::load(path);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().text().starts_with("corrupt record sequence file ")) << loaded.error().text();
  }
  ASSERT_TRUE(replace_file(path, "{\"" + key_from(1).id.to_string() + "\": -3}"));
  EXPECT_FALSE(SeenRecords::load(path));
}

TEST(SeenRecords, WithoutAPathItKeepsWhatItSawInMemory) {
  SeenRecords seen{std::filesystem::path{}};
  ASSERT_TRUE(seen.note(key_from(1).id, 3, [](const PeerId&) { return true; }));
  EXPECT_EQ(seen.highest(key_from(1).id), 3u);
}

}  // namespace
}  // namespace tavro::test
