#pragma once

// PNG files of clipboard pictures.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/clipboard/clipboard_picture.hpp"
#include "desktop/clipboard/rgba_image.hpp"

namespace tavro {

// What decoding a received picture may take: its RGBA pixels must fit in
// 64 MiB.
inline constexpr std::size_t received_picture_memory_limit = 64 * 1024 * 1024;

// A standard PNG of the picture, 8-bit RGBA, compressed for speed. Fails with "cannot encode
// picture" and libpng's reason.
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// The picture in `bytes` (any PNG colour type or depth) as 8-bit RGBA. Fails
// with "not a PNG picture: ..." for damaged data, or with "picture of WxH is
// larger than N bytes" before anything is allocated for one whose pixels
// would not fit in `max_pixel_bytes`.
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_pixel_bytes);

// The PNG file at `path`, read whole, with its picture as decode_png gives
// it. Fails as decode_png does, or with the system's message, or with
// "larger than N bytes" for a file over `max_file_bytes`; errors start with
// "cannot read <path>".
Result<ClipboardPicture> read_png_picture(const std::filesystem::path& path, std::size_t max_file_bytes,
                                          std::size_t max_pixel_bytes);

}  // namespace tavro
