// Pictures by their addresses on Windows, where paths are UTF-16 and the
// addresses carry UTF-8: a user named in Turkish still sees thumbnails.

#include "desktop/page/picture_scope.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/path_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

// "/" then every byte of the UTF-8 path as %XX, as encodeURIComponent does
// for all that is not plain.
std::string address_path(const std::filesystem::path& file) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "/";
  for (unsigned char c : utf8_from_path(file)) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

TEST(WindowsPictureScope, FoldersAndNamesBeyondTheAnsiCodePage) {
  TempDir temp;
  auto receive = temp.path / path_from_utf8("Şükrü") / "Tavro";
  std::filesystem::create_directories(receive);
  auto picture = receive / path_from_utf8("fotoğraf ışık.png");
  std::ofstream(picture) << "png";
  auto resolved = resolve_picture({receive}, address_path(picture));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(*resolved, std::filesystem::canonical(picture));

  auto outside = temp.path / path_from_utf8("ğizli.png");
  std::ofstream(outside) << "png";
  auto refused = resolve_picture({receive}, address_path(outside));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "not allowed: " + utf8_from_path(outside));
}

}  // namespace
}  // namespace tavro::test
