// Serving the embedded page and the pictures it may show.

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/page/page_assets.hpp"
#include "desktop/page/picture_scope.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro::test {
namespace {

// Has a page beside the root and one in a folder, for requests that leave out ".html" or
// "/index.html".
const std::vector<EmbeddedFile> files = {
    {"/index.html", "<!doctype html>"},
    {"/app.js", "js"},
    {"/style.css", "css"},
    {"/docs.html", "docs"},
    {"/guide/index.html", "guide"},
};

// The cases cover a trailing slash, a percent-encoded letter and the shortened names. An unknown
// path gets the main page instead of an error, and so does one that climbs with "..", since keys
// are only looked up in the table.
TEST(PageAssets, RequestsFindTheirFileWithTypeAndPolicy) {
  struct Case {
    std::string path, key, type;
  };
  for (const auto& c : std::vector<Case>{
           {"/", "/index.html", "text/html"},
           {"", "/index.html", "text/html"},
           {"/index.html", "/index.html", "text/html"},
           {"/app.js", "/app.js", "text/javascript"},
           {"/style.css/", "/style.css", "text/css"},
           {"/docs", "/docs.html", "text/html"},
           {"/guide", "/guide/index.html", "text/html"},
           {"/%61pp.js", "/app.js", "text/javascript"},
           {"/nothing/here", "/index.html", "text/html"},
           {"/../../etc/passwd", "/index.html", "text/html"},
       }) {
    auto asset = find_page_asset(files, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
    // Only HTML carries the policy; scripts and styles come without one.
    EXPECT_EQ(asset->security_policy.has_value(), c.type == "text/html") << c.path;
  }
  auto page = find_page_asset(files, "/");
  EXPECT_EQ(*page->security_policy,
            "default-src 'self'; img-src 'self' data: tavro-asset: tavro-asset://localhost; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
}

TEST(PageAssets, WithoutAMainPageTheRequestFails) {
  // Without /index.html there is nothing to fall back on, and the error names the path without its
  // leading slash.
  std::vector<EmbeddedFile> none = {{"/app.js", "js"}};
  auto asset = find_page_asset(none, "/missing");
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().text(), "asset not found: missing");
}

TEST(PageAssets, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("/%C3%A7"), "/\xC3\xA7");
  // A lone FF byte is not UTF-8 and becomes U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode("/%FF"), "/\xEF\xBF\xBD");
  // Escapes with wrong digits or cut short stay as they are.
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

// A receive folder with two real pictures, and two symlinks that lead out of it. The members build
// on each other in this order: root, receive, folders.
struct PictureScope : ::testing::Test {
  TempDir root;
  std::filesystem::path receive = root.path / "Downloads" / "Tavro";
  std::vector<std::filesystem::path> folders{receive, receive / ".tavro-clipboard"};

  PictureScope() {
    std::filesystem::create_directories(receive / ".tavro-clipboard");
    std::ofstream(receive / "photo one.png") << "png";
    std::ofstream(receive / ".tavro-clipboard" / "clip.png") << "png";
    std::ofstream(root.path / "secret.txt") << "secret";
    // The name ends like a picture's, so only following the link shows that its target lies
    // outside.
    std::filesystem::create_symlink(root.path / "secret.txt", receive / "link.png");
    std::filesystem::create_directory_symlink("/etc", receive / "etc");
  }
  // Builds the request path for a file: one plain slash, then the whole path with its own slashes
  // encoded, so "/etc" becomes "/%2Fetc".
  static std::string encoded(const std::filesystem::path& path) {
    std::string out = "/";
    // Unsigned, because std::isalnum is undefined for negative values and fmt_hex uses the value
    // as an index.
    for (unsigned char c : path.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
      else out += fmt_hex(c);
    }
    return out;
  }
  static std::string fmt_hex(unsigned char c) {
    static const char* digits = "0123456789ABCDEF";
    // High half first: a space, 0x20, gives "%20".
    return {'%', digits[c >> 4], digits[c & 15]};
  }
};

TEST_F(PictureScope, ServesPicturesInItsFolders) {
  for (const auto& file : {receive / "photo one.png", receive / ".tavro-clipboard" / "clip.png"}) {
    auto resolved = resolve_picture(folders, encoded(file));
    ASSERT_TRUE(resolved) << resolved.error().text();
    // Compared in canonical form, as the temporary folder may itself be reached through a symlink.
    EXPECT_EQ(*resolved, std::filesystem::canonical(file));
  }
}

TEST_F(PictureScope, RefusesEverythingElse) {
  // secret.txt and /etc/passwd exist, so they are refused for their place, not for being missing.
  // "/relative.png" has no second, encoded slash and so names no absolute path.
  for (const auto& path : std::vector<std::string>{
           encoded("/etc/passwd"),
           encoded(receive / ".." / ".." / "secret.txt"),
           encoded(receive / "link.png"),           // a symlink out of the folder
           encoded(receive / "etc" / "passwd"),     // a folder symlink out of it
           encoded(receive / "missing.png"),
           encoded(receive),                        // not a file
           "/relative.png",
       }) {
    auto resolved = resolve_picture(folders, path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_TRUE(resolved.error().text().starts_with("not allowed: ")) << path;
  }
}

}  // namespace
}  // namespace tavro::test
