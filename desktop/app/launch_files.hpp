#pragma once

// Files handed to the program on its command line.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavro {

// Drops the first argument (the program), every argument starting with "--",
// and every one that is not an existing regular file; keeps the order.
// Relative paths are checked against `working_dir` and kept as given.
std::vector<std::string> filter_launch_files(const std::vector<std::string>& argv,
                                             const std::filesystem::path& working_dir = {});

// The same files as absolute paths, for a program whose working folder is
// another one.
std::vector<std::string> absolute_launch_files(const std::vector<std::string>& argv,
                                               const std::filesystem::path& working_dir);

// The files of the first start, until the page takes them, and the names
// the page knows them by. A name on this system is any bytes, the page
// holds UTF-8 text: a path that is not UTF-8 is given to the page as its
// lossy text and found again from it when the page sends it.
struct LaunchFiles {
  explicit LaunchFiles(std::vector<std::string> files = {}) : files(std::move(files)) {}
  void set(std::vector<std::string> list);
  // The list as the page's texts, leaving it empty.
  std::vector<std::string> take();
  // `paths` as the page's texts. A path whose text another path given at
  // the same time also has is left out, as the page could not tell them
  // apart.
  std::vector<std::string> page_texts(const std::vector<std::string>& paths);
  // The path the page's text stands for: the text itself unless it is the
  // text of a path given earlier.
  std::string resolve(const std::string& text);

 private:
  std::vector<std::string> texts_locked(const std::vector<std::string>& paths);

  std::mutex lock;
  std::vector<std::string> files;
  std::map<std::string, std::string> not_utf8;  // page text -> path
};

}  // namespace tavro
