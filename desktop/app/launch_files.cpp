#include "desktop/app/launch_files.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "core/base/path_text.hpp"
#include "core/base/utf8_lossy.hpp"
#include "core/base/wire.hpp"

namespace tavro {

namespace {

// Paths the page may still send by their text; older ones are forgotten.
constexpr std::size_t max_remembered_paths = 1024;

}  // namespace

std::vector<std::string> filter_launch_files(const std::vector<std::string>& argv,
                                             const std::filesystem::path& working_dir) {
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& arg = argv[i];
    if (arg.starts_with("--")) continue;
    std::filesystem::path path;
    try {
      path = path_from_utf8(arg);
    } catch (const std::filesystem::filesystem_error&) {
      continue;  // not UTF-8, so not a name on this system
    }
    // With an empty working_dir the path stays relative and is checked against the process's own
    // current folder.
    if (path.is_relative() && !working_dir.empty()) path = working_dir / path;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) kept.push_back(arg);
  }
  return kept;
}

std::vector<std::string> absolute_launch_files(const std::vector<std::string>& argv,
                                               const std::filesystem::path& working_dir) {
  std::vector<std::string> files = filter_launch_files(argv, working_dir);
  // path_from_utf8 already succeeded on each of these in the filter, which skips arguments it
  // throws on.
  for (auto& file : files)
    if (path_from_utf8(file).is_relative()) file = utf8_from_path(working_dir / path_from_utf8(file));
  return files;
}

void LaunchFiles::set(std::vector<std::string> list) {
  std::lock_guard guard(lock);
  files = std::move(list);
}

std::vector<std::string> LaunchFiles::take() {
  std::lock_guard guard(lock);
  // The exchange empties the list under the lock, so a second take() returns nothing until set()
  // is called again.
  return texts_locked(std::exchange(files, {}));
}

std::vector<std::string> LaunchFiles::page_texts(const std::vector<std::string>& paths) {
  std::lock_guard guard(lock);
  return texts_locked(paths);
}

// The caller holds the lock, as this writes not_utf8.
std::vector<std::string> LaunchFiles::texts_locked(const std::vector<std::string>& paths) {
  std::vector<std::string> texts;
  std::map<std::string, std::string> given;  // text -> path
  for (const auto& path : paths) {
    std::string text = is_valid_utf8(path) ? path : utf8_lossy(path);
    // The same path given twice passes and yields its text twice; only a different path with an
    // equal text is dropped, so the first one wins.
    if (!given.emplace(text, path).second && given[text] != path) {
      spdlog::warn("file left out: its name looks the same as another one's: {}", text);
      continue;
    }
    if (text != path) {
      if (not_utf8.size() >= max_remembered_paths) not_utf8.clear();
      not_utf8[text] = path;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string LaunchFiles::resolve(const std::string& text) {
  std::lock_guard guard(lock);
  auto found = not_utf8.find(text);
  return found == not_utf8.end() ? text : found->second;
}

}  // namespace tavro
