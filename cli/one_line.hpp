#pragma once

// A text on one line of output, so that a listing stays one item per line.

#include <string>
#include <string_view>

namespace tavro::cli {

// `text` with a backslash as "\\", line feed "\n", carriage return "\r", tab
// "\t", and every other control character (U+0000 to U+001F, U+007F) as
// "\u" and four hex digits; everything else as it is.
std::string one_line(std::string_view text);

}  // namespace tavro::cli
