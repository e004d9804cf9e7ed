#include "desktop/page/picture_scope.hpp"

#include <algorithm>

#include "core/base/path_text.hpp"
#include "desktop/clipboard/outgoing_pictures.hpp"
#include "desktop/page/page_assets.hpp"

namespace tavro {

std::vector<std::filesystem::path> picture_folders(const std::filesystem::path& receive_folder) {
  std::vector<std::filesystem::path> folders{receive_folder, receive_folder / ".tavro-clipboard"};
  if (auto outgoing = outgoing_picture_folder()) folders.push_back(*outgoing);
  return folders;
}

namespace {

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  // Compares whole path components, so "/a/bc/x.png" is not inside "/a/b".
  auto [f, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end();
}

}  // namespace

Result<std::filesystem::path> resolve_picture(const std::vector<std::filesystem::path>& folders,
                                              std::string_view request_path) {
  std::string_view raw = request_path;
  // Only the address's own slash goes: "/%2Fhome%2Fa.png" gives "/home/a.png", but "/home/a.png"
  // gives a relative path, refused below.
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  // Addresses carry UTF-8, which Windows' narrow paths are not.
  std::filesystem::path asked = path_from_utf8(percent_decode(raw));
  auto refused = [&] { return fail("not allowed: " + utf8_from_path(asked)); };
  if (!asked.is_absolute()) return refused();
  std::error_code ec;
  auto file = std::filesystem::canonical(asked, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return refused();
  for (const auto& folder : folders) {
    auto real_folder = std::filesystem::canonical(folder, ec);
    // A folder that cannot be resolved is passed over, not an error.
    if (!ec && inside(file, real_folder)) return file;
  }
  return refused();
}

}  // namespace tavro
