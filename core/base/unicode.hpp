#pragma once

#include <cstdint>
#include <string_view>

namespace tavro {

// The Unicode White_Space property.
bool is_unicode_white_space(std::uint32_t scalar);

// `text` without Unicode white space at either end; `text` is valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// Whether valid UTF-8 `text` holds a white-space scalar anywhere.
bool contains_unicode_white_space(std::string_view text);

// The byte length of the first `count` scalar values of valid UTF-8 `text`
// (all of it when it has fewer).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

}  // namespace tavro
