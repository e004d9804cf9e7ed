#pragma once

// Where a running program is found: the data directory it keeps its files
// in, and its control socket beside it. The program and its clients (the
// command-line tool, a second start) must name both alike.

#include <filesystem>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro {

inline constexpr std::string_view app_identifier = "com.morvaquint.tavro.desktop";

// TAVRO_DATA_DIR when set and not empty, else the application-data folder
// joined with the application identifier. Fails when neither can be named.
// Nothing is created.
Result<std::filesystem::path> resolve_data_directory();
// Whether the data directory came from TAVRO_DATA_DIR.
bool data_directory_overridden();

// The control socket of the program that keeps its files in `data_dir`: in
// the user's runtime folder, named after the data directory so that several
// programs with their own data directories can run side by side; in the data
// directory itself when there is no runtime folder.
std::filesystem::path control_socket_path(const std::filesystem::path& data_dir);

}  // namespace tavro
