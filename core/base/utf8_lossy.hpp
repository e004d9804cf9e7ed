#pragma once

#include <string>
#include <string_view>

namespace tavro {

// `bytes` as UTF-8 text: every ill-formed sequence (each maximal invalid
// subpart) becomes U+FFFD. This is how file names, which are plain bytes on
// this system, become the UTF-8 names carried in offers and archives.
std::string utf8_lossy(std::string_view bytes);

#ifdef _WIN32
// Windows file names are UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::string utf8_lossy(std::wstring_view units);
#endif

}  // namespace tavro
