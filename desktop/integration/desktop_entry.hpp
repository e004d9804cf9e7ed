#pragma once

// Freedesktop ".desktop" entries: the autostart entry and the entry that
// accepts files from the file manager.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

// The autostart entry's file name, kept as earlier versions wrote it: the
// user's choice to start with the session lives in that file.
inline constexpr std::string_view desktop_entry_file_name = "com.morvaquint.tavro.desktop.desktop";
// The entry that takes files from the file manager: the application's id
// with the one ".desktop" suffix. The earlier, doubled name is removed.
inline constexpr std::string_view send_to_entry_file_name = "com.morvaquint.tavro.desktop";
inline constexpr std::string_view old_send_to_entry_file_name = "com.morvaquint.tavro.desktop.desktop";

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
