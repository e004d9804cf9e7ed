#include "desktop/os/send_to.hpp"

#include "core/base/atomic_file.hpp"
#include "desktop/integration/desktop_entry.hpp"
#include "desktop/os/known_folders.hpp"

namespace tavro::os {

Result<void> add_send_to_entry(const std::filesystem::path& program) {
  auto data = app_data_folder();
  if (!data) return fail("no application data folder (neither XDG_DATA_HOME nor HOME is set)");
  auto dir = *data / "applications";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error("could not create " + dir.string(), ec.value()));
  // Where earlier versions put it; two entries would offer Tavro twice.
  std::filesystem::remove(dir / std::string(old_entry_file_name), ec);
  return replace_file(dir / std::string(entry_file_name), send_to_entry(program));
}

}  // namespace tavro::os
