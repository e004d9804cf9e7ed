#pragma once

// The key that lets an interrupted transfer of an unchanged file continue:
// equal name, size and last-write time give the same key on every device,
// and the receiver names its partial copy after it.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavro {

inline constexpr std::string_view resume_key_context = "ilqlx moercw rjw e8";

using ResumeKey = std::array<std::uint8_t, 32>;

// BLAKE3 key derivation with `resume_key_context` over the UTF-8 `name`, then
// `size` and `modified_seconds` (whole seconds since 1970, 0 before it) as
// unsigned 64-bit little-endian integers, nothing in between.
ResumeKey resume_key(std::string_view name, std::uint64_t size, std::uint64_t modified_seconds);

}  // namespace tavro
