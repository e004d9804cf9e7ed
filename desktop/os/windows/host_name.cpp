#include "desktop/os/host_name.hpp"

#include <windows.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

std::optional<std::string> host_name() {
  // The physical machine's DNS host name: not the NetBIOS name (cut to 15
  // upper-case characters), and not a cluster's virtual name.
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size) || size == 0) return std::nullopt;
  name.resize(size);
  return utf8_from_wide(name);
}

DeviceKind device_kind() { return DeviceKind::Windows; }

}  // namespace tavro::os
