// The pure parts of clipboard sync: the hash behind picture fingerprints,
// the PNG and bitmap codecs, and their limits against hostile input.

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <fstream>

#include "desktop/clipboard/bmp_codec.hpp"
#include "desktop/clipboard/clipboard_sync.hpp"
#include "desktop/clipboard/png_codec.hpp"
#include "desktop/clipboard/siphash.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 13);
  return image;
}

void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(SipHash, TwoFourMatchesLibsodiumAtEveryTailLength) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= std::uint64_t{key[i]} << (8 * i);
    k1 |= std::uint64_t{key[8 + i]} << (8 * i);
  }
  std::vector<std::uint8_t> message;
  for (int length = 0; length < 40; ++length) {
    std::array<std::uint8_t, 8> expected{};
    crypto_shorthash_siphash24(expected.data(), message.data(), message.size(), key.data());
    SipHasher24 hasher(k0, k1);
    // Fed in two pieces: the result is that of the whole.
    hasher.write(std::span(message).first(message.size() / 3));
    hasher.write(std::span(message).subspan(message.size() / 3));
    std::uint64_t got = hasher.finish();
    std::uint64_t want = 0;
    for (int i = 0; i < 8; ++i) want |= std::uint64_t{expected[i]} << (8 * i);
    EXPECT_EQ(got, want) << "length " << length;
    message.push_back(static_cast<std::uint8_t>(length));
  }
}

TEST(PictureFingerprint, ReadsTheLengthAndEveryNinetySeventhByte) {
  auto image = gradient(40, 30);
  std::uint64_t base = picture_fingerprint(image.pixels);
  EXPECT_EQ(picture_fingerprint(gradient(40, 30).pixels), base);

  auto sampled = image.pixels;
  sampled[97 * 3] ^= 1;
  EXPECT_NE(picture_fingerprint(sampled), base);
  auto between = image.pixels;
  between[97 * 3 + 1] ^= 1;  // not sampled
  EXPECT_EQ(picture_fingerprint(between), base);
  auto longer = image.pixels;
  longer.push_back(0);
  EXPECT_NE(picture_fingerprint(longer), base);
  // The empty buffer still hashes its length.
  EXPECT_NE(picture_fingerprint({}), SipHasher13(0, 0).finish());
}

// The expected values come from another SipHash-1-3: CPython 3.11 hashes
// bytes with it, under a zero key when PYTHONHASHSEED=0:
//   PYTHONHASHSEED=0 python3 -c 'print(hex(hash(bytes(range(15))) & (2**64 - 1)))'
TEST(PictureFingerprint, IsSipHashOneThreeOfLengthThenSamples) {
  std::vector<std::uint8_t> fifteen(15);
  for (std::size_t i = 0; i < fifteen.size(); ++i) fifteen[i] = static_cast<std::uint8_t>(i);
  SipHasher13 hasher(0, 0);
  hasher.write(fifteen);
  EXPECT_EQ(hasher.finish(), 0xf30eb725bb91c9eaULL);

  // 300 bytes: 8 length bytes (300 little-endian), then offsets 0, 97, 194
  // and 291, that is bytes([0x2c, 1, 0, 0, 0, 0, 0, 0, 0, 97, 194, 35]).
  std::vector<std::uint8_t> pixels(300);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(picture_fingerprint(pixels), 0x36d5d82405072144ULL);
}

TEST(PngCodec, RoundTripsPixelsExactly) {
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 5u}, {257u, 64u}}) {
    auto image = gradient(w, h);
    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error().text();
    EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
              (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    auto back = decode_png(*png, received_picture_memory_limit);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, image);
  }
}

TEST(PngCodec, RefusesDamagedData) {
  auto png = encode_png(gradient(8, 8)).value();
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  auto truncated = decode_png(cut, received_picture_memory_limit);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().text().starts_with("not a PNG picture: ")) << truncated.error().text();
  std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(decode_png(text, received_picture_memory_limit));
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<std::uint8_t>(3)}));
}

// A header that claims a picture far larger than its data: refused from the
// header alone, before anything is allocated for the pixels.
TEST(PngCodec, RefusesAHeaderBeyondTheMemoryCap) {
  auto png = encode_png(gradient(4, 4)).value();
  // IHDR data starts at byte 16 (signature, length, type); its CRC follows
  // the 13 data bytes and covers the type and the data.
  put_be32(png, 16, 30000);
  put_be32(png, 20, 30000);
  put_be32(png, 29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  auto decoded = decode_png(png, received_picture_memory_limit);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "picture of 30000x30000 is larger than 67108864 bytes");

  test::TempDir dir;
  std::ofstream(dir.path / "bomb.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto from_file = read_png_picture(dir.path / "bomb.png", png.size(), received_picture_memory_limit);
  ASSERT_FALSE(from_file);
  EXPECT_EQ(from_file.error().text(), "cannot read " + (dir.path / "bomb.png").string() +
                                          ": picture of 30000x30000 is larger than 67108864 bytes");
  auto missing = read_png_picture(dir.path / "none.png", 1000, received_picture_memory_limit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "cannot read " + (dir.path / "none.png").string() + ": No such file or directory");
  // The file is read whole, so its size is bounded first.
  auto long_file = read_png_picture(dir.path / "bomb.png", png.size() - 1, received_picture_memory_limit);
  ASSERT_FALSE(long_file);
  EXPECT_EQ(long_file.error().text(), "cannot read " + (dir.path / "bomb.png").string() + ": larger than " +
                                          std::to_string(png.size() - 1) + " bytes");
}

TEST(BmpCodec, RoundTripsPixelsWithAlpha) {
  auto image = gradient(7, 3);
  auto back = decode_bmp(encode_bmp(image), received_picture_memory_limit);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, image);
}

// A 2x2 top-down 24-bit bitmap with padded rows, as older programs write.
TEST(BmpCodec, ReadsTwentyFourBitTopDownRows) {
  std::vector<std::uint8_t> bmp(14 + 40 + 2 * 8, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[10] = 54;
  bmp[14] = 40;
  bmp[18] = 2;                                  // width
  for (int i = 22; i < 26; ++i) bmp[i] = 0xff;  // height -1 ...
  bmp[22] = 0xfe;                               // ... -2: top-down
  bmp[26] = 1;
  bmp[28] = 24;
  std::uint8_t rows[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};  // BGR BGR pad
  std::copy(std::begin(rows), std::end(rows), bmp.begin() + 54);
  auto image = decode_bmp(bmp, received_picture_memory_limit);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 2u);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

  auto truncated = std::vector<std::uint8_t>(bmp.begin(), bmp.end() - 1);
  auto failed = decode_bmp(truncated, received_picture_memory_limit);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "not a bitmap: truncated pixel data");
  auto huge = bmp;
  huge[18] = 0x00;  // 16384 wide
  huge[19] = 0x40;
  auto capped = decode_bmp(huge, 1024);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "picture of 16384x2 is larger than 1024 bytes");
  EXPECT_FALSE(decode_bmp(std::vector<std::uint8_t>{'B', 'M'}, 1024));
}

}  // namespace
}  // namespace tavro::test
