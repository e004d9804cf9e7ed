#pragma once

// Where the program puts what it receives. Its data directory and control
// socket are in control/instance_paths.hpp, which its clients share.

#include <filesystem>

namespace tavro {

// Downloads, else the profile folder, else `data_dir`, joined with "Tavro".
std::filesystem::path resolve_receive_folder(const std::filesystem::path& data_dir);

}  // namespace tavro
