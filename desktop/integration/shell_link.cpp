#include "desktop/integration/shell_link.hpp"

#include "core/base/little_endian.hpp"

namespace tavro {
namespace {

// Header, LinkInfo and StringData field values of the format.
constexpr std::uint32_t header_size = 0x4C;
constexpr std::uint8_t link_clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// These flags tell a reader which parts follow the header, so they must change together with what
// shell_link_bytes writes.
constexpr std::uint32_t has_link_info = 0x02;
constexpr std::uint32_t has_working_dir = 0x10;
constexpr std::uint32_t is_unicode = 0x80;
constexpr std::uint32_t show_normal = 1;
constexpr std::uint32_t volume_id_and_local_base_path = 0x01;
// Nine 32-bit fields: size, header size, flags and six offsets, 9 * 4 = 36 = 0x24.
constexpr std::uint32_t link_info_header_size = 0x24;  // with the Unicode offsets
constexpr std::uint32_t drive_fixed = 3;

struct Writer {
  std::vector<std::uint8_t> bytes;
  void u16(std::uint16_t v) { put_le16(bytes, v); }
  void u32(std::uint32_t v) { put_le32(bytes, v); }
  void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  // Overwrites four bytes already in the buffer, lowest first; `at` + 4 must not exceed size().
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return bytes.size(); }
};

// UTF-8 to UTF-16 code units; malformed bytes become U+FFFD.
std::u16string utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // These defaults stand for a byte that starts no sequence, or one cut off by the end of the
    // text: one U+FFFD, and a step of one byte.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    }
    // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D and lower ten bits 0x200 give D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
void ansi(Writer& w, const std::u16string& text) {
  for (char16_t c : text) w.bytes.push_back(c < 0x80 ? static_cast<std::uint8_t>(c) : '?');
  w.bytes.push_back(0);
}

void unicode(Writer& w, const std::u16string& text, bool terminated) {
  for (char16_t c : text) w.u16(c);
  if (terminated) w.u16(0);
}

}  // namespace

std::vector<std::uint8_t> shell_link_bytes(const ShellLinkTarget& target) {
  std::u16string path = utf16(target.path);
  std::u16string working_dir = utf16(windows_parent(target.path));
  Writer w;
  // ShellLinkHeader
  w.u32(header_size);
  w.bytes.insert(w.bytes.end(), std::begin(link_clsid), std::end(link_clsid));
  w.u32(has_link_info | has_working_dir | is_unicode);
  w.u32(target.attributes);
  w.zeros(24);  // creation, access and write times: unknown
  w.u32(target.size);
  w.u32(0);  // icon index
  w.u32(show_normal);
  w.u16(0);  // hot key
  w.zeros(10);

  // LinkInfo
  std::size_t info = w.size();
  w.u32(0);  // LinkInfoSize, filled in below
  w.u32(link_info_header_size);
  w.u32(volume_id_and_local_base_path);
  std::size_t offsets = w.size();
  w.zeros(4 * 6);  // VolumeID, LocalBasePath, network, suffix, LocalBasePathUnicode, suffix Unicode
  // Stores the current distance from the start of LinkInfo in the given slot, so it must run just
  // before that slot's data is appended. VolumeID lands at 36, right after the header; its 17
  // bytes put LocalBasePath at 53.
  auto offset_here = [&](std::size_t field) {
    w.put_u32(offsets + 4 * field, static_cast<std::uint32_t>(w.size() - info));
  };
  offset_here(0);
  w.u32(17);  // VolumeIDSize: 16 bytes of fields and an empty label
  w.u32(drive_fixed);
  w.u32(0);     // drive serial number: unknown
  w.u32(0x10);  // the label right after these fields
  w.bytes.push_back(0);
  offset_here(1);
  ansi(w, path);
  // Slot 2, the network part, keeps its zero because none is written.
  offset_here(3);
  w.bytes.push_back(0);  // empty common path suffix
  offset_here(4);
  unicode(w, path, true);
  offset_here(5);
  w.u16(0);
  // Patched here so that the size covers LinkInfo alone, without the string data that follows.
  w.put_u32(info, static_cast<std::uint32_t>(w.size() - info));

  // StringData: the working directory, counted, not terminated.
  w.u16(static_cast<std::uint16_t>(working_dir.size()));
  // The count before it is in UTF-16 units, not bytes.
  unicode(w, working_dir, false);

  w.u32(0);  // TerminalBlock: no extra data
  // A member of a local is not moved implicitly on return, so without std::move the buffer would
  // be copied.
  return std::move(w.bytes);
}

std::string windows_parent(const std::string& path) {
  auto slash = path.find_last_of('\\');
  if (slash == std::string::npos) return "";
  // A drive root keeps its backslash ("C:\").
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::optional<std::string> send_to_link_path(const std::optional<std::string>& appdata) {
  if (!appdata) return std::nullopt;
  return *appdata + "\\Microsoft\\Windows\\SendTo\\Tavro.lnk";
}

std::optional<std::string> send_to_link_target(bool packaged, const std::optional<std::string>& program,
                                               const std::optional<std::string>& localappdata) {
  // Without a package, an unknown program passes through as none.
  if (!packaged) return program;
  if (!localappdata) return std::nullopt;
  return *localappdata + "\\Microsoft\\WindowsApps\\Tavro.exe";
}

}  // namespace tavro
