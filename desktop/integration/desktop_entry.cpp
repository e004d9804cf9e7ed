#include "desktop/integration/desktop_entry.hpp"

#include <fmt/format.h>

namespace tavro {

std::string desktop_exec_argument(const std::filesystem::path& program) {
  // The first pass quotes for the Exec key, the second for the string value. /opt/a$b becomes
  // "/opt/a\$b" and then "/opt/a\\$b"; one backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The entry format escapes backslashes once more in string values.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Tavro\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      desktop_exec_argument(program));
}

std::string send_to_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Tavro\nComment=Send files to your devices\nExec={} %F\n"
      "Icon=tavro\nTerminal=false\nNoDisplay=true\nMimeType=application/octet-stream;\n",
      desktop_exec_argument(program));
}

bool in_build_folder(const std::filesystem::path& program) {
  std::error_code ec;
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.root_path()) break;
  }
  return false;
}

bool desktop_entry_hidden(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // With no newline left the rest becomes empty, so an unterminated last line is still examined
    // and the loop ends.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Any other group header clears this, so a Hidden key in another group does not count.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Hidden" && value == "true") return true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
  }
  return false;
}

}  // namespace tavro
