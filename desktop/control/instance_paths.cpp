#include "desktop/control/instance_paths.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/environment.hpp"
#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/known_folders.hpp"

namespace tavro {

bool data_directory_overridden() {
  auto value = environment_text("TAVRO_DATA_DIR");
  return value && !value->empty();
}

Result<std::filesystem::path> resolve_data_directory() {
  if (auto given = environment_text("TAVRO_DATA_DIR"); given && !given->empty())
    return std::filesystem::absolute(path_from_utf8(*given)).lexically_normal();
  auto base = os::app_data_folder();
  if (!base) return fail("no application data folder (neither XDG_DATA_HOME nor HOME is set)");
  return *base / path_from_utf8(app_identifier);
}

std::filesystem::path control_socket_path(const std::filesystem::path& data_dir) {
  auto runtime = os::runtime_folder();
  if (!runtime) return data_dir / "control.sock";
  // The path itself, not the folder it names, so the client needs no access
  // to the data directory to find the socket.
  std::string key = utf8_from_path(std::filesystem::absolute(data_dir).lexically_normal());
  std::array<std::uint8_t, 8> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  return *runtime / path_from_utf8("tavro-" + hex_encode(digest) + ".sock");
}

}  // namespace tavro
