#pragma once

#include <string>
#include <string_view>

#include "core/protocol/protocol.hpp"

namespace tavro {

inline constexpr std::size_t max_device_name_chars = 64;

// Trims Unicode white space from both ends, keeps at most 64 characters
// (Unicode scalar values) and gives "Unnamed device" for a name left empty.
// `name` is valid UTF-8 (every decoded string is).
std::string normalize_device_name(std::string_view name);

DeviceInfo normalized(DeviceInfo info);

}  // namespace tavro
