// What a clipboard change sends and how received pictures are applied, with
// the clipboard's content given directly.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "core/files/receive_paths.hpp"
#include "desktop/clipboard/clipboard_sync.hpp"
#include "desktop/clipboard/outgoing_pictures.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

RgbaImage picture(std::uint8_t shade) {
  RgbaImage image{6, 4, std::vector<std::uint8_t>(6 * 4 * 4, shade)};
  image.pixels[5] = 1;
  return image;
}

// A change whose content is given, counting what is read.
struct FakeChange {
  bool marked = false;
  std::optional<std::string> text;
  std::optional<RgbaImage> image;
  std::vector<std::uint8_t> png{};  // the PNG the picture was offered as, if it was
  int reads = 0;

  os::ClipboardChange change() {
    return {[this] {
              ++reads;
              return marked;
            },
            [this] {
              ++reads;
              return text;
            },
            [this]() -> std::optional<ClipboardPicture> {
              ++reads;
              if (!image) return std::nullopt;
              return ClipboardPicture{*image, png};
            }};
  }
};

struct ClipboardSyncTest : ::testing::Test {
  TempDir temp;
  ClipboardSyncState state{true};

  std::optional<ClipboardPayload> decide(FakeChange& fake, std::uint64_t seconds = 1700000000) {
    return payload_for_change(
        state, fake.change(), [this] { return Result<std::filesystem::path>(temp.path); }, seconds);
  }
};

TEST_F(ClipboardSyncTest, TextWithinTheLimitIsSentAsIs) {
  struct Case {
    std::string text;
    bool sent;
  };
  std::vector<Case> cases = {
      {"a", true},
      {" spaced \n", true},
      {std::string(1'000'000, 'x'), true},
      {std::string(1'000'001, 'x'), false},
  };
  for (const auto& c : cases) {
    FakeChange fake{false, c.text, picture(9)};
    auto payload = decide(fake);
    ASSERT_EQ(payload.has_value(), c.sent) << c.text.size();
    if (c.sent) {
      EXPECT_EQ(payload->text, c.text);
    }
  }
}

TEST_F(ClipboardSyncTest, NothingIsReadWhenSyncIsOffAndNothingSentWhenMarked) {
  state.sync_on.store(false);
  FakeChange off{false, "hello", std::nullopt};
  EXPECT_FALSE(decide(off));
  EXPECT_EQ(off.reads, 0);
  state.sync_on.store(true);
  FakeChange marked{true, "hello", picture(1)};
  EXPECT_FALSE(decide(marked));
  EXPECT_EQ(marked.reads, 1);
}

TEST_F(ClipboardSyncTest, EmptyTextFallsThroughToThePicture) {
  FakeChange nothing{false, "", std::nullopt};
  EXPECT_FALSE(decide(nothing));
  FakeChange no_text{false, std::nullopt, std::nullopt};
  EXPECT_FALSE(decide(no_text));

  FakeChange with_picture{false, "", picture(200)};
  auto payload = decide(with_picture, 1700000123);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->text);
  EXPECT_EQ(payload->picture, temp.path / "Clipboard 1700000123.png");
  auto written = read_png_picture(payload->picture, max_clipboard_picture_bytes, received_picture_memory_limit);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->image, picture(200));

  // The same second: the later picture gets a file of its own, and the one
  // that may still be on its way stays as it was.
  FakeChange later{false, std::nullopt, picture(100)};
  auto second = decide(later, 1700000123);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->picture, temp.path / "Clipboard 1700000123 (2).png");
  EXPECT_EQ(read_png_picture(second->picture, max_clipboard_picture_bytes, received_picture_memory_limit).value().image,
            picture(100));
  EXPECT_EQ(
      read_png_picture(payload->picture, max_clipboard_picture_bytes, received_picture_memory_limit).value().image,
      picture(200));
}

// A picture copied as PNG goes byte for byte as it was copied, whatever its
// encoder chose (here a text chunk that ours would never write).
TEST_F(ClipboardSyncTest, APictureCopiedAsPngIsSentAsItCame) {
  auto png = encode_png(picture(9)).value();
  const std::uint8_t text_chunk[] = {0, 0,   0,   6,   't', 'E',  'X',  't',  'a',
                                     0, 'b', 'c', 'd', 'e', 0x32, 0x96, 0xba, 0xed};
  png.insert(png.begin() + 33, std::begin(text_chunk), std::end(text_chunk));
  FakeChange copied{false, std::nullopt, picture(9), png};
  auto payload = decide(copied);
  ASSERT_TRUE(payload);
  auto written = read_png_picture(payload->picture, max_clipboard_picture_bytes, received_picture_memory_limit);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written->png, png);
}

TEST_F(ClipboardSyncTest, APictureOverTheLimitIsNeitherSentNorWritten) {
  // Random pixels do not compress: this PNG is a little over 50 MiB.
  RgbaImage noise{3700, 3700, std::vector<std::uint8_t>(3700u * 3700u * 4u)};
  std::mt19937_64 rng(5);
  for (std::size_t at = 0; at + 8 <= noise.pixels.size(); at += 8) {
    const std::uint64_t r = rng();
    std::memcpy(noise.pixels.data() + at, &r, 8);
  }
  FakeChange big{false, std::nullopt, std::move(noise)};
  EXPECT_FALSE(decide(big));
  EXPECT_TRUE(std::filesystem::is_empty(temp.path));
}

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST(OutgoingPictures, FolderIsPrivate) {
  TempDir temp;
  auto runtime = temp.path / "run";
  fs::create_directories(runtime);
  auto in_runtime = make_outgoing_picture_folder(runtime, temp.path);
  ASSERT_TRUE(in_runtime) << in_runtime.error().text();
  EXPECT_EQ(*in_runtime, runtime / "tavro-clipboard");
  EXPECT_EQ(mode_of(*in_runtime), fs::perms::owner_all);

  // Without a runtime folder: a fresh folder in the shared temporary one,
  // never a name another user could have made first.
  auto first = make_outgoing_picture_folder(std::nullopt, temp.path);
  auto second = make_outgoing_picture_folder(std::nullopt, temp.path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("tavro-clipboard-"));
  EXPECT_EQ(mode_of(*first), fs::perms::owner_all);

  // A link planted where the folder goes is not followed.
  auto other_runtime = temp.path / "other-run";
  fs::create_directories(other_runtime);
  fs::create_directory_symlink(temp.path, other_runtime / "tavro-clipboard");
  EXPECT_FALSE(make_outgoing_picture_folder(other_runtime, temp.path));
}

TEST(OutgoingPictures, EachPictureIsANewOwnerOnlyFileAndLinksAreNotFollowed) {
  TempDir temp;
  const std::vector<std::uint8_t> png{1, 2, 3};
  // A link planted under the next picture's name points at the user's file.
  auto victim = temp.path / "victim.txt";
  std::ofstream(victim) << "precious";
  auto folder = temp.path / "pictures";
  fs::create_directories(folder);
  fs::create_symlink(victim, folder / "Clipboard 5.png");

  auto written = write_outgoing_picture(folder, 5, png);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, folder / "Clipboard 5 (2).png");
  EXPECT_EQ(mode_of(*written), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  auto third = write_outgoing_picture(folder, 5, png);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, folder / "Clipboard 5 (3).png");
}

TEST_F(ClipboardSyncTest, TheEchoOfReceivedTextIsSkippedOnce) {
  std::vector<std::string> written;
  apply_received_text(
      state, [&](const std::string& t) { written.push_back(t); }, "from a peer");
  EXPECT_EQ(written, std::vector<std::string>{"from a peer"});
  FakeChange other{false, "something else", std::nullopt};
  EXPECT_TRUE(decide(other));  // the marker stays for the real echo
  FakeChange echo{false, "from a peer", std::nullopt};
  EXPECT_FALSE(decide(echo));
  FakeChange again{false, "from a peer", std::nullopt};
  EXPECT_TRUE(decide(again));
}

TEST_F(ClipboardSyncTest, AReceivedPictureIsAppliedAndItsEchoSkippedOnce) {
  auto received = temp.path / "received.png";
  auto png = encode_png(picture(50)).value();
  std::ofstream(received, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::vector<ClipboardPicture> written;
  ASSERT_TRUE(apply_received_image(
      state, [&](ClipboardPicture p) { written.push_back(std::move(p)); }, received));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].image, picture(50));
  EXPECT_EQ(written[0].png, png);  // served as it came

  FakeChange echo{false, std::nullopt, picture(50)};
  EXPECT_FALSE(decide(echo));
  FakeChange again{false, std::nullopt, picture(50)};
  EXPECT_TRUE(decide(again));
}

TEST_F(ClipboardSyncTest, AnUndecodablePictureChangesNothing) {
  auto bad = temp.path / "bad.png";
  std::ofstream(bad) << "not a picture";
  int writes = 0;
  auto applied = apply_received_image(
      state, [&](ClipboardPicture) { ++writes; }, bad);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().text().starts_with("cannot read " + bad.string() + ": not a PNG picture"))
      << applied.error().text();
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(state.take_if_echo_image(picture_fingerprint(picture(0).pixels)));
}

}  // namespace
}  // namespace tavro::test
