#include "desktop/os/send_to.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/base/atomic_file.hpp"
#include "core/base/path_text.hpp"
#include "desktop/integration/shell_link.hpp"
#include "desktop/os/package_identity.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

std::optional<std::string> environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  // A variable set to nothing counts as unset, so no path is built on an empty folder name.
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return utf8_from_wide(value);
}

}  // namespace

Result<void> add_send_to_entry(const std::filesystem::path& program) {
  auto link = send_to_link_path(environment(L"APPDATA"));
  if (!link) return fail("APPDATA is not set");
  auto target =
      send_to_link_target(has_package_identity(), utf8_from_path(program), environment(L"LOCALAPPDATA"));
  if (!target) return fail("LOCALAPPDATA is not set");
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!GetFileAttributesExW(wide_from_utf8(*target).c_str(), GetFileExInfoStandard, &attributes)) {
    // Read before the message is built, since that work could change the thread's last error.
    DWORD error = GetLastError();
    return std::unexpected(win32_error("cannot read " + *target, error));
  }
  auto bytes = shell_link_bytes({*target, attributes.dwFileAttributes, attributes.nFileSizeLow});
  std::filesystem::path link_path = path_from_utf8(*link);
  // ec keeps create_directories from throwing; the call's result comes from replace_file.
  std::error_code ec;
  std::filesystem::create_directories(link_path.parent_path(), ec);
  return replace_file(link_path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace tavro::os
