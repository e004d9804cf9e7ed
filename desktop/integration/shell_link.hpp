#pragma once

// Windows shell link (.lnk) files, as the "Send to" menu needs them,
// written byte by byte after the documented Shell Link Binary File Format.
// Pure: the Windows build reads the target's attributes and writes the bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// What the link records about its target (a file on a local fixed drive).
struct ShellLinkTarget {
  std::string path;  // full Windows path, UTF-8, e.g. C:\Program Files\Tavro\Tavro.exe
  std::uint32_t attributes = 0x20;  // the target's file attributes (FILE_ATTRIBUTE_ARCHIVE)
  std::uint32_t size = 0;           // its size, low 32 bits
};

// A link to `target` with its folder as working directory; no arguments,
// icon or description, so the shell shows the target's own icon. The path is
// stored as Unicode, and as ANSI text with "?" for characters beyond ASCII.
std::vector<std::uint8_t> shell_link_bytes(const ShellLinkTarget& target);

// The folder part of a Windows path (before its last backslash).
std::string windows_parent(const std::string& path);

// The "Send to" link's own path: APPDATA joined with
// Microsoft\Windows\SendTo\Tavro.lnk; none without APPDATA.
std::optional<std::string> send_to_link_path(const std::optional<std::string>& appdata);
// What the link points to: the running program, or with package identity the
// package's execution alias under LOCALAPPDATA. None when that is unknown.
std::optional<std::string> send_to_link_target(bool packaged, const std::optional<std::string>& program,
                                               const std::optional<std::string>& localappdata);

}  // namespace tavro
