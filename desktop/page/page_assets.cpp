#include "desktop/page/page_assets.hpp"

#include <spdlog/spdlog.h>

#include "core/base/utf8_lossy.hpp"

namespace tavro {

// The pointer leads into `files`, so it holds only while that vector lives unchanged.
const EmbeddedFile* find_embedded(const std::vector<EmbeddedFile>& files, std::string_view key) {
  for (const auto& f : files)
    if (f.key == key) return &f;
  return nullptr;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits: "%41" gives 4 * 16 + 1 = 65, 'A', while "%zz" or a final
    // "%4" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8_lossy(bytes);
}

std::string content_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

Result<PageAsset> find_page_asset(const std::vector<EmbeddedFile>& files, std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash goes, so "/docs/" is looked up as "/docs" first, and "/" becomes empty and
  // so the index.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const EmbeddedFile* found = find_embedded(files, "/" + path);
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to {}.html", path, path);
    found = find_embedded(files, "/" + path + ".html");
  }
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    found = find_embedded(files, "/" + path + "/index.html");
  }
  // An unknown path therefore gets the index page, as HTML even when a script was asked for.
  if (!found) {
    spdlog::debug("Asset `{}` not found; fallback to index.html", path);
    found = find_embedded(files, "/index.html");
  }
  if (!found) {
    spdlog::error("asset not found: {}", path);
    return fail("asset not found: " + path);
  }
  PageAsset asset{std::string(found->key), found->bytes, content_type_for(found->key), std::nullopt};
  if (asset.key.ends_with(".html")) asset.security_policy = std::string(page_security_policy);
  return asset;
}

}  // namespace tavro
