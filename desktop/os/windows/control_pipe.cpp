#include "desktop/os/windows/control_pipe.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

Result<std::wstring> control_pipe_name(const std::filesystem::path& path) {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(win32_error("cannot read this user's identity", GetLastError()));
  std::string key = utf8_from_path(std::filesystem::absolute(path).lexically_normal());
  std::array<std::uint8_t, 8> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  return L"\\\\.\\pipe\\tavro-" + *sid + L"-" + wide_from_utf8(hex_encode(digest));
}

}  // namespace tavro::os
