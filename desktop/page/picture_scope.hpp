#pragma once

// Which local pictures the page may load through the picture scheme
// ("tavro-asset://localhost/<percent-encoded absolute path>").

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace tavro {

// The folders pictures are stored in: the receive folder (with its
// ".tavro-clipboard" inside) and the folder of outgoing clipboard pictures.
std::vector<std::filesystem::path> picture_folders(const std::filesystem::path& receive_folder);

// The regular file the request path names, resolved through every symlink
// and "..", when it lies inside one of `folders` (also resolved). Fails with
// "not allowed: <path>" otherwise, or when it does not exist.
Result<std::filesystem::path> resolve_picture(const std::vector<std::filesystem::path>& folders,
                                              std::string_view request_path);

}  // namespace tavro
