#include "core/peers/device_name.hpp"

#include "core/base/unicode.hpp"

namespace tavro {

std::string normalize_device_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty()) return "Unnamed device";
  return std::string(trimmed.substr(0, utf8_prefix_bytes(trimmed, max_device_name_chars)));
}

DeviceInfo normalized(DeviceInfo info) {
  info.name = normalize_device_name(info.name);
  return info;
}

}  // namespace tavro
