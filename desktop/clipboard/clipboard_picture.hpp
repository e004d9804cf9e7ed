#pragma once

// A clipboard picture: its pixels, and the PNG file it was offered or
// received as. The PNG travels and is served as it is, so a picture is
// encoded only when it came as something else.

#include <cstdint>
#include <vector>

#include "desktop/clipboard/rgba_image.hpp"

namespace tavro {

struct ClipboardPicture {
  RgbaImage image;
  std::vector<std::uint8_t> png;  // empty when the picture came in another format
};

}  // namespace tavro
