#pragma once

// How the app's own origin answers a request: which embedded page file, with
// which content type and security policy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/page/embedded_files.hpp"

namespace tavro {

// The page's content-security policy. Pictures come from the picture scheme
// (picture_scope.hpp); the only scripts are the page's own file and the
// shell's user script, which no policy governs, so `script-src` is 'self'.
inline constexpr std::string_view page_security_policy =
    "default-src 'self'; img-src 'self' data: tavro-asset: tavro-asset://localhost; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'";

struct PageAsset {
  std::string key;  // the file found, "/"-prefixed
  std::string_view bytes;
  std::string content_type;
  std::optional<std::string> security_policy;  // HTML only
};

// The page files a request path names, falling back to "<path>.html",
// "<path>/index.html" and then "index.html" (each miss logged at debug
// level). Fails with "asset not found: <path>" when even "index.html" is
// missing.
Result<PageAsset> find_page_asset(const std::vector<EmbeddedFile>& files, std::string_view request_path);

// "text/html", "text/javascript", "text/css", "image/svg+xml", else
// "application/octet-stream".
std::string content_type_for(std::string_view key);

// %XX sequences decoded; invalid UTF-8 in the result replaced by U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace tavro
