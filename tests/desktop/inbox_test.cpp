#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/base/uuid_v4.hpp"
#include "desktop/app/inbox.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/log_capture.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string from_hex(64, 'a');

// The number goes into the id, the text and the date, so any item found later shows which addition
// it came from.
InboxItem text_item(int n) {
  return InboxItem{"id-" + std::to_string(n), from_hex, InboxContent{InboxContent::Text{"t" + std::to_string(n)}},
                   static_cast<std::uint64_t>(n)};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(InboxJson, ExactCompactFormForEveryVariant) {
  std::vector<InboxItem> items = {
      {"u1", "f", InboxContent{InboxContent::Text{"a\"b\n\u00e7"}}, 1},
      {"u2", "f", InboxContent{InboxContent::Link{"https://x.org"}}, 2},
      {"u3", "f", InboxContent{InboxContent::Clipboard{"c"}}, 3},
      {"u4", "f", InboxContent{InboxContent::File{"/d/a b.txt", "a b.txt", 12, false}}, 4},
      {"u5", "f", InboxContent{InboxContent::Image{"/d/p.png"}}, 0},
      {"u6", "f", InboxContent{InboxContent::File{"/d/Trip", "Trip", 90, true}}, 6},
  };
  EXPECT_EQ(
      inbox_to_json(items),
      R"([{"id":"u1","from":"f","content":{"type":"text","text":"a\"b\n)"
      "\u00e7"
      R"("},"date":1},)"
      R"({"id":"u2","from":"f","content":{"type":"link","url":"https://x.org"},"date":2},)"
      R"({"id":"u3","from":"f","content":{"type":"clipboard","text":"c"},"date":3},)"
      R"({"id":"u4","from":"f","content":{"type":"file","path":"/d/a b.txt","name":"a b.txt","size":12},"date":4},)"
      R"({"id":"u5","from":"f","content":{"type":"image","path":"/d/p.png"},"date":0},)"
      R"({"id":"u6","from":"f","content":{"type":"file","path":"/d/Trip","name":"Trip","size":90,"folder":true},"date":6}])");
  EXPECT_EQ(inbox_from_json(inbox_to_json(items)), items);
}

TEST(InboxJson, LenientReading) {
  const char* text = R"([
    {"date": 5, "extra": {"id": 1, "id": 2}, "content": {"size": 3, "type": "file", "name": "n", "path": "/p", "x": 1}, "from": "f", "id": "i"},
    ["j", "g", ["link", "https://l"], 6],
    {"id": "k", "from": "h", "content": ["file", "/q", "q", 9], "date": 7}
  ])";
  auto items = inbox_from_json(text);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (InboxItem{"i", "f", InboxContent{InboxContent::File{"/p", "n", 3, false}}, 5}));
  EXPECT_EQ((*items)[1], (InboxItem{"j", "g", InboxContent{InboxContent::Link{"https://l"}}, 6}));
  EXPECT_EQ((*items)[2].content, (InboxContent{InboxContent::File{"/q", "q", 9, false}}));
}

// The first case has a sound item followed by one without a date, and neither is returned. The
// others cover repeated known keys, an unknown type, a negative date, a missing url, a top level
// that is no array, and text that is not JSON.
TEST(InboxJson, AnyFaultDiscardsTheWholeFile) {
  const char* cases[] = {
      R"([{"id":"a","from":"f","content":{"type":"text","text":"x"},"date":1},{"id":"b","from":"f","content":{"type":"text","text":"y"}}])",
      R"([{"id":"a","id":"b","from":"f","content":{"type":"text","text":"x"},"date":1}])",
      R"([{"id":"a","from":"f","content":{"type":"text","text":"x","text":"y"},"date":1}])",
      R"([{"id":"a","from":"f","content":{"type":"video","text":"x"},"date":1}])",
      R"([{"id":"a","from":"f","content":{"type":"text","text":"x"},"date":-1}])",
      R"([{"id":"a","from":"f","content":{"type":"link"},"date":1}])",
      R"({"id":"a"})",
      "garbage",
  };
  for (const char* text : cases) EXPECT_FALSE(inbox_from_json(text)) << text;
}

TEST(InboxStore, NewestFirstCappedAt200AndSavedWhole) {
  TempDir dir;
  const fs::path file = dir.path / "inbox.json";
  Inbox inbox = Inbox::load(file);
  // One more than the cap of 200, so the oldest item, id-1, drops off the end.
  for (int n = 1; n <= 201; ++n) inbox.add(text_item(n));
  auto items = inbox.read();
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front().id, "id-201");
  EXPECT_EQ(items.back().id, "id-2");
  auto on_disk = inbox_from_json(read_text(file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, items);
  // No temporary file may stay behind once the save is done.
  EXPECT_FALSE(fs::exists(dir.path / "inbox.json.tmp"));
}

// The cap is applied by add and not by load: 300 items are read whole, then one more makes 301 and
// the list is cut to 200, in memory and on disk.
TEST(InboxStore, LoadKeepsAllUntilTheNextAddition) {
  TempDir dir;
  const fs::path file = dir.path / "inbox.json";
  std::vector<InboxItem> many;
  for (int n = 300; n >= 1; --n) many.push_back(text_item(n));
  std::ofstream(file) << inbox_to_json(many);
  Inbox inbox = Inbox::load(file);
  EXPECT_EQ(inbox.read().size(), 300u);
  inbox.add(text_item(301));
  EXPECT_EQ(inbox.read().size(), 200u);
  EXPECT_EQ(inbox_from_json(read_text(file))->size(), 200u);
}

// A file that is missing or does not parse is no error to the caller, who gets an empty inbox that
// can be added to.
TEST(InboxStore, GarbageOrMissingFileStartsEmpty) {
  TempDir dir;
  EXPECT_TRUE(Inbox::load(dir.path / "none.json").read().empty());
  std::ofstream(dir.path / "inbox.json") << "[{";
  EXPECT_TRUE(Inbox::load(dir.path / "inbox.json").read().empty());
  // The bad file stays until an addition replaces it.
  EXPECT_EQ(read_text(dir.path / "inbox.json"), "[{");
}

// The parent of the inbox file is a regular file, so the save cannot work, yet the item stays
// readable for this run.
TEST(InboxStore, FailedSaveKeepsTheItemInMemory) {
  TempDir dir;
  std::ofstream(dir.path / "blocked") << "x";
  Inbox inbox = Inbox::load(dir.path / "blocked" / "inbox.json");
  test::LogCapture log;
  inbox.add(text_item(1));
  EXPECT_EQ(inbox.read().size(), 1u);
}

TEST(InboxIds, UuidVersion4) {
  // The third group starts with the version, 4. The fourth starts with 8, 9, a or b, because its
  // top two bits are fixed at 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(file_name_of("/home/u/Downloads/Tavro/photo (1).jpg"), "photo (1).jpg");
  // Nothing follows the last slash, so the name is empty.
  EXPECT_EQ(file_name_of("/"), "");
}

}  // namespace
}  // namespace tavro
