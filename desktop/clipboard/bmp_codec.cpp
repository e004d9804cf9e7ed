#include "desktop/clipboard/bmp_codec.hpp"

#include <fmt/format.h>

#include <bit>

#include "core/base/little_endian.hpp"

namespace tavro {
namespace {

constexpr std::uint32_t file_header_size = 14;
constexpr std::uint32_t v4_header_size = 108;
constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_bitfields = 3;
constexpr std::uint32_t bi_alphabitfields = 6;

// One channel taken out of a pixel word by its mask, scaled to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  explicit Channel(std::uint32_t m) : mask(m) {
    // A zero mask means the channel is absent. max then stays 0, and of() must test the mask
    // before it divides by max.
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t of(std::uint32_t word, std::uint8_t otherwise) const {
    if (mask == 0) return otherwise;
    // For the mask 0x7c00 the shift is 10 and max is 31, so a stored 31 becomes 255 and a stored
    // 16 becomes 16 * 255 / 31 = 131.
    return static_cast<std::uint8_t>(((word & mask) >> shift) * 255 / max);
  }
};

std::unexpected<Error> not_a_bitmap(const std::string& why) { return fail("not a bitmap: " + why); }

}  // namespace

std::vector<std::uint8_t> encode_bmp(const RgbaImage& image) {
  std::uint32_t pixel_bytes = image.width * image.height * 4;
  std::vector<std::uint8_t> out;
  out.reserve(file_header_size + v4_header_size + pixel_bytes);
  out.push_back('B');
  out.push_back('M');
  // The file's size, a reserved word, then the offset of the pixels, 14 + 108 = 122. A 2x2 picture
  // has 16 pixel bytes and so a size of 138.
  put_le32(out, file_header_size + v4_header_size + pixel_bytes);
  put_le32(out, 0);
  put_le32(out, file_header_size + v4_header_size);
  put_le32(out, v4_header_size);
  put_le32(out, image.width);
  put_le32(out, image.height);  // positive: bottom-up, which every reader takes
  put_le16(out, 1);
  put_le16(out, 32);
  put_le32(out, bi_bitfields);
  put_le32(out, pixel_bytes);
  put_le32(out, 2835);  // 72 dpi
  put_le32(out, 2835);
  put_le32(out, 0);
  put_le32(out, 0);
  // Masks for red, green, blue and alpha. In a little-endian word they put the bytes in the order
  // blue, green, red, alpha, which the pixel loop below must match.
  put_le32(out, 0x00ff0000);
  put_le32(out, 0x0000ff00);
  put_le32(out, 0x000000ff);
  put_le32(out, 0xff000000);
  put_le32(out, 0x73524742);                            // 'sRGB'
  // 74 bytes are written by now; the 48 zeros added here bring the pixels to the offset of 122
  // given above.
  out.resize(file_header_size + v4_header_size, 0);  // no endpoints or gamma
  // The test comes before the decrement, so the unsigned counter runs from height - 1 down to 0,
  // and not at all for a height of 0. Four-byte pixels need no row padding.
  for (std::uint32_t row = image.height; row-- > 0;) {
    const std::uint8_t* p = image.pixels.data() + std::size_t{row} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(p[3]);
    }
  }
  return out;
}

Result<RgbaImage> decode_bmp(std::span<const std::uint8_t> bytes, std::size_t max_pixel_bytes) {
  if (bytes.size() < file_header_size + 16 || bytes[0] != 'B' || bytes[1] != 'M') return not_a_bitmap("no BMP header");
  std::uint32_t data_offset = get_le32(bytes, 10);
  std::uint32_t header_size = get_le32(bytes, 14);
  // Shorter headers, such as the old 12-byte one, lay out the dimensions differently, and the
  // fixed offsets below would misread them.
  if (header_size < 40 || bytes.size() < file_header_size + header_size)
    return not_a_bitmap(fmt::format("unsupported header of {} bytes", header_size));
  auto width = static_cast<std::int32_t>(get_le32(bytes, 18));
  auto height = static_cast<std::int32_t>(get_le32(bytes, 22));
  std::uint16_t bits = get_le16(bytes, 28);
  std::uint32_t compression = get_le32(bytes, 30);
  if (width <= 0 || height == 0 || height == INT32_MIN) return not_a_bitmap("bad dimensions");
  if (bits != 24 && bits != 32) return not_a_bitmap(fmt::format("{} bits per pixel are not supported", bits));

  // The layout when the file brings no masks. An alpha mask of 0 makes every pixel opaque, because
  // the fourth channel then falls back to 255.
  std::uint32_t red = 0x00ff0000, green = 0x0000ff00, blue = 0x000000ff, alpha = 0;
  if (compression == bi_bitfields || compression == bi_alphabitfields) {
    if (bits != 32) return not_a_bitmap("bit masks need 32 bits per pixel");
    // Masks sit in the larger headers, or just after the 40-byte one.
    std::size_t masks = file_header_size + 40;
    // A 40-byte header with plain bit fields is followed by three masks, which end at byte 14 + 40
    // + 12 = 66, and alpha stays 0. A header of 56 bytes or more, or the alpha variant, has a
    // fourth.
    std::size_t count = header_size >= 56 || compression == bi_alphabitfields ? 4 : 3;
    if (bytes.size() < masks + 4 * count) return not_a_bitmap("truncated bit masks");
    red = get_le32(bytes, masks);
    green = get_le32(bytes, masks + 4);
    blue = get_le32(bytes, masks + 8);
    if (count == 4) alpha = get_le32(bytes, masks + 12);
  } else if (compression != bi_rgb) {
    return not_a_bitmap("compressed bitmaps are not supported");
  }

  bool top_down = height < 0;
  // A negative height means the top row is stored first: -2 stands for two rows.
  std::uint32_t rows =
      top_down ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint32_t>(height);
  auto columns = static_cast<std::uint32_t>(width);
  // Worked out in 64 bits, where two positive 31-bit sizes times 4 still fit, and compared with
  // the limit before anything is allocated.
  std::uint64_t needed = std::uint64_t{columns} * rows * 4;
  if (needed > max_pixel_bytes)
    return fail(fmt::format("picture of {}x{} is larger than {} bytes", columns, rows, max_pixel_bytes));
  // Rows are padded to whole 4-byte units: three 24-bit pixels are 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes of which 3 are padding.
  std::uint64_t stride = (std::uint64_t{bits} * columns + 31) / 32 * 4;
  // The offset is tested first, as the unsigned subtraction would otherwise wrap. Dividing by the
  // stride avoids a product that could overflow, and this check is what lets the loop below read
  // whole rows without testing bounds.
  if (data_offset > bytes.size() || (bytes.size() - data_offset) / stride < rows)
    return not_a_bitmap("truncated pixel data");

  Channel r(red), g(green), b(blue), a(alpha);
  RgbaImage out{columns, rows, std::vector<std::uint8_t>(static_cast<std::size_t>(needed))};
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < rows; ++y) {
    // The output is always top row first: with three rows stored bottom-up, output row 0 comes
    // from stored row 2. Recomputing the position for each row also skips the padding.
    std::uint32_t source_row = top_down ? y : rows - 1 - y;
    std::size_t at = data_offset + static_cast<std::size_t>(stride * source_row);
    for (std::uint32_t x = 0; x < columns; ++x, dst += 4) {
      if (bits == 24) {
        dst[0] = bytes[at + 2];
        dst[1] = bytes[at + 1];
        dst[2] = bytes[at];
        dst[3] = 255;
        at += 3;
      } else {
        std::uint32_t word = get_le32(bytes, at);
        dst[0] = r.of(word, 0);
        dst[1] = g.of(word, 0);
        dst[2] = b.of(word, 0);
        dst[3] = a.of(word, 255);
        at += 4;
      }
    }
  }
  return out;
}

}  // namespace tavro
