#include "desktop/os/host_name.hpp"

#include <unistd.h>
#include <climits>

namespace tavro::os {

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the array keeps a final zero even if the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

DeviceKind device_kind() { return DeviceKind::Linux; }

}  // namespace tavro::os
