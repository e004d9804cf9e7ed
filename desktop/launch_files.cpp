/*
 * Picks the existing files out of a command line and holds a list of files under a lock until it
 * is taken.
 */
#include "desktop/launch_files.hpp"

#include <utility>

namespace tavro {

std::vector<std::string> filter_launch_files(const std::vector<std::string>& argv,
                                             const std::filesystem::path& working_dir) {
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& arg = argv[i];
    if (arg.starts_with("--")) continue;
    std::filesystem::path path(arg);
    if (path.is_relative() && !working_dir.empty()) path = working_dir / path;
    // With an error code passed, a path that cannot be checked is dropped instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) kept.push_back(arg);
  }
  return kept;
}

void LaunchFiles::set(std::vector<std::string> list) {
  std::lock_guard guard(lock);
  files = std::move(list);
}

std::vector<std::string> LaunchFiles::take() {
  std::lock_guard guard(lock);
  // Reading and emptying happen under one lock, so two callers cannot both get the same list.
  return std::exchange(files, {});
}

}  // namespace tavro
