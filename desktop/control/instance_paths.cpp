#include "desktop/control/instance_paths.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/hex.hpp"
#include "desktop/os/known_folders.hpp"

namespace tavro {

bool data_directory_overridden() {
  const char* value = std::getenv("TAVRO_DATA_DIR");
  return value != nullptr && *value != '\0';
}

Result<std::filesystem::path> resolve_data_directory() {
  if (data_directory_overridden()) return std::filesystem::absolute(std::getenv("TAVRO_DATA_DIR")).lexically_normal();
  auto base = os::app_data_folder();
  if (!base) return fail("no application data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *base / std::string(app_identifier);
}

std::filesystem::path control_socket_path(const std::filesystem::path& data_dir) {
  auto runtime = os::runtime_folder();
  if (!runtime) return data_dir / "control.sock";
  // The path itself, not the folder it names, so the client needs no access
  // to the data directory to find the socket.
  std::string key = std::filesystem::absolute(data_dir).lexically_normal().string();
  std::array<std::uint8_t, 8> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  return *runtime / ("tavro-" + hex_encode(digest) + ".sock");
}

}  // namespace tavro
