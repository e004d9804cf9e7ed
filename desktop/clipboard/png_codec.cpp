#include "desktop/clipboard/png_codec.hpp"

#include <png.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/base/path_text.hpp"
#include "core/base/posix_compat.hpp"

namespace tavro {
namespace {

// Owns what libpng attaches to the image. Copying is deleted because two copies would free the
// same state.
struct ImageGuard {
  png_image image{};
  ImageGuard() { image.version = PNG_IMAGE_VERSION; }
  ~ImageGuard() { png_image_free(&image); }
  ImageGuard(const ImageGuard&) = delete;
  ImageGuard& operator=(const ImageGuard&) = delete;
};

// Reads the pixels once the header is in `guard`, refusing oversized
// pictures before allocating for them.
Result<RgbaImage> finish_read(ImageGuard& guard, std::size_t max_pixel_bytes) {
  png_image& image = guard.image;
  // Widened to 64 bits before multiplying: 65536 x 65536 pixels would wrap to 0 in 32 bits, but
  // here they need 17179869184 bytes and are refused.
  std::uint64_t needed = std::uint64_t{image.width} * image.height * 4;
  if (needed > max_pixel_bytes)
    return fail(fmt::format("picture of {}x{} is larger than {} bytes", image.width, image.height, max_pixel_bytes));
  // Set after the header was read, because that step stores the file's own format here; the new
  // value makes libpng convert to RGBA.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<std::size_t>(needed));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0)
    return fail(std::string("not a PNG picture: ") + image.message);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  // libpng gets only a pointer to the pixels, so a buffer shorter than the dimensions claim would
  // be read past its end.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return fail("cannot encode picture: its size does not match its pixels");
  ImageGuard guard;
  guard.image.width = image.width;
  guard.image.height = image.height;
  guard.image.format = PNG_FORMAT_RGBA;
  // Speed over size: a copied screenshot is on its way in a fraction of the
  // time, for a file a few times larger.
  guard.image.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // This pass writes nothing and only finds the size for the buffer; the second pass sets size to
  // the bytes really written.
  if (png_image_write_get_memory_size(guard.image, size, 0, image.pixels.data(), 0, nullptr) == 0)
    return fail(std::string("cannot encode picture: ") + guard.image.message);
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&guard.image, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0)
    return fail(std::string("cannot encode picture: ") + guard.image.message);
  out.resize(size);
  return out;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes, std::size_t max_pixel_bytes) {
  ImageGuard guard;
  if (png_image_begin_read_from_memory(&guard.image, bytes.data(), bytes.size()) == 0)
    return fail(std::string("not a PNG picture: ") + guard.image.message);
  return finish_read(guard, max_pixel_bytes);
}

Result<ClipboardPicture> read_png_picture(const std::filesystem::path& path, std::size_t max_file_bytes,
                                          std::size_t max_pixel_bytes) {
  const std::string what = "cannot read " + utf8_from_path(path);
  std::unique_ptr<FILE, int (*)(FILE*)> file(::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(os_error(what, errno));
  ClipboardPicture picture;
  std::vector<std::uint8_t> piece(256 * 1024);
  for (;;) {
    std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
    picture.png.insert(picture.png.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (picture.png.size() > max_file_bytes)
      return fail(what, fail(fmt::format("larger than {} bytes", max_file_bytes)).error());
    if (n < piece.size()) break;
  }
  if (std::ferror(file.get()) != 0) return std::unexpected(os_error(what, errno));
  auto image = decode_png(picture.png, max_pixel_bytes);
  if (!image) return std::unexpected(image.error().wrapped(what));
  picture.image = std::move(*image);
  return picture;
}

}  // namespace tavro
