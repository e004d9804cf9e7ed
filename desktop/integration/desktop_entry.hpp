#pragma once

// Freedesktop ".desktop" entries: the autostart entry and the entry that
// accepts files from the file manager.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

// Both entries' file name: the application's id, whose last part already is
// the one ".desktop" suffix.
inline constexpr std::string_view entry_file_name = "com.morvaquint.tavro.desktop";
// The doubled name earlier versions wrote. An autostart entry under it is
// moved to the right name (it holds the user's choice), any other removed.
inline constexpr std::string_view old_entry_file_name = "com.morvaquint.tavro.desktop.desktop";

// Whether `program` lies in a CMake build folder (a CMakeCache.txt in its
// folder or one above it): an entry pointing there would outlive the build.
bool in_build_folder(const std::filesystem::path& program);

// `program` as one argument of an Exec key: always quoted, with `"`, `` ` ``,
// `$` and `\` escaped, and `%` doubled so it is not read as a field code.
std::string desktop_exec_argument(const std::filesystem::path& program);

// The autostart entry: runs `program` without arguments.
std::string autostart_entry(const std::filesystem::path& program);
// The entry that hands selected files to `program` as arguments.
std::string send_to_entry(const std::filesystem::path& program);

// Whether an entry's text switches it off ("Hidden=true", or GNOME's own
// switch "X-GNOME-Autostart-enabled=false", in its main group).
bool desktop_entry_hidden(std::string_view text);

}  // namespace tavro
