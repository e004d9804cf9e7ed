#pragma once

// Keeping a file name within what file systems store.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

// The longest file name, in bytes, that common file systems store.
inline constexpr std::size_t max_file_name_bytes = 255;

// `stem + insert + extension` of `name` (the extension being the last "."
// and what follows it unless that dot starts the name), with the stem cut
// on a character boundary so the whole fits in `limit` bytes. When the
// extension leaves no room for any of the stem, the name itself is cut
// instead and `insert` goes at its end. `insert` is kept whole: it is what
// tells numbered names apart.
std::string fit_name(std::string_view name, std::string_view insert = {}, std::size_t limit = max_file_name_bytes);

}  // namespace tavro
