#pragma once

#include <string_view>

namespace tavro {

// Whether `text` is an absolute URL: a scheme, ":" and a scheme-specific
// part, without white space or control characters; the web's special schemes
// (http, https, ws, wss, ftp) also need "//" and a host, with an optional
// numeric port.
bool is_absolute_url(std::string_view text);

}  // namespace tavro
