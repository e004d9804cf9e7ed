#include "core/files/partial_sweep.hpp"
#include "core/base/path_text.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <regex>

#include "core/base/posix_compat.hpp"
#include "core/files/file_storage.hpp"
#include "core/files/receive_paths.hpp"

namespace tavro {

namespace fs = std::filesystem;

std::vector<RemovedPartial> sweep_partial_files(const fs::path& receive_folder, fs::file_time_type now, bool at_start,
                                                std::chrono::hours lifetime) {
  std::vector<RemovedPartial> removed;
  const fs::path folder = partial_folder(receive_folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (at_start && fs::is_directory(status) && path.extension() == ".unpack") {
      if (fs::remove_all(path, entry_ec) != static_cast<std::uintmax_t>(-1) && !entry_ec)
        removed.push_back({path, 0, "an unpack cut short"});
      continue;
    }
    if (!fs::is_regular_file(status) || path.extension() != ".part") continue;
    const std::uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    std::string why;
    if (now - written >= lifetime)
      why = "untouched for " + std::to_string(lifetime.count() / 24) + " days";
    else if (at_start && size == 0)
      why = "empty";
    else
      continue;
    if (fs::remove(path, entry_ec) && !entry_ec) removed.push_back({path, size, why});
  }
  if (!removed.empty()) remove_partial_folder_if_empty(folder);
  return removed;
}

WaitingPartials waiting_partial_files(const fs::path& receive_folder) {
  WaitingPartials waiting;
  std::error_code ec;
  for (fs::directory_iterator it(partial_folder(receive_folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".part") continue;
    const std::uint64_t size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ++waiting.files;
    waiting.bytes += size;
  }
  return waiting;
}

std::vector<RemovedPartial> clear_partial_files(const fs::path& receive_folder, fs::file_time_type now,
                                                std::chrono::seconds quiet) {
  std::vector<RemovedPartial> removed;
  std::error_code ec;
  const fs::path folder = partial_folder(receive_folder);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || path.extension() != ".part") continue;
    const std::uint64_t size = it->file_size(entry_ec);
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || now - written < quiet) continue;
    if (fs::remove(path, entry_ec) && !entry_ec) removed.push_back({path, size, "cleared"});
  }
  if (!removed.empty()) remove_partial_folder_if_empty(folder);
  return removed;
}

std::vector<fs::path> sweep_old_folder_archives(const fs::path& temp_root) {
  static const std::regex name("tavro-zip-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!std::regex_match(utf8_from_path(path.filename()), name)) continue;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) continue;
    if (static_cast<unsigned>(own.st_uid) != static_cast<unsigned>(::getuid())) continue;
    std::error_code entry_ec;
    fs::remove_all(path, entry_ec);
    if (!entry_ec) removed.push_back(path);
  }
  return removed;
}

}  // namespace tavro
