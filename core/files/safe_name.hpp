#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// The name to store an offered file under, or none when the offer's name
// cannot be used (refused with InvalidName). The offered name comes from
// another device and is never trusted: only its last "/" or "\" component
// is kept; quotes, "*:<>?|" and control characters (U+0000-U+001F,
// U+007F-U+009F) become "_"; Unicode white space is trimmed from both ends
// and trailing dots removed; an empty result or one longer than
// max_file_name_bytes (255) is refused; a reserved device name (CON, PRN,
// AUX, NUL, COM0-9, LPT0-9, in any case, before the first dot) or the name
// of one of the receive folder's own folders (".tavro-partial", ".tavro-clipboard", in any case) gets "_" in
// front, its stem shortened (fit_name) when that makes it longer than 255
// bytes. Text that is not valid UTF-8 is refused.
std::optional<std::string> safe_name(std::string_view offered);

}  // namespace tavro
