#pragma once

// File paths to and from the UTF-8 text the rest of the program speaks.
// Constructing a std::filesystem::path from a plain std::string takes the
// text in the system's narrow encoding, which on Windows is the ANSI code
// page rather than UTF-8; names from peers, the control channel and the
// settings must go through here instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

// On POSIX systems the bytes unchanged; on Windows the UTF-16 form of the
// text (ill-formed UTF-8 throws std::filesystem::filesystem_error there).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The path as UTF-8 text (on POSIX systems its bytes unchanged).
inline std::string utf8_from_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tavro
