#pragma once

// Device-independent bitmaps ("image/bmp"), the other picture format that
// clipboard programs offer and ask for.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/clipboard/rgba_image.hpp"

namespace tavro {

// A BMP file of the picture: 32 bits per pixel with an alpha mask
// (BITMAPV4HEADER), bottom-up rows.
std::vector<std::uint8_t> encode_bmp(const RgbaImage& image);

// A BMP file with 24 or 32 bits per pixel (plain or with bit masks,
// bottom-up or top-down) as 8-bit RGBA. Pixels without an alpha mask are
// opaque. Fails with "not a bitmap: ..." for anything else or damaged data,
// and "picture of WxH is larger than N bytes" before allocating for one that
// would not fit in `max_pixel_bytes`.
Result<RgbaImage> decode_bmp(std::span<const std::uint8_t> bytes, std::size_t max_pixel_bytes);

}  // namespace tavro
