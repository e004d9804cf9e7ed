#pragma once

// Files handed to the program on its command line.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tavro {

// Drops the first argument (the program), every argument starting with "--",
// and every one that is not an existing regular file; keeps the order.
// Relative paths are checked against `working_dir` and kept as given.
std::vector<std::string> filter_launch_files(const std::vector<std::string>& argv,
                                             const std::filesystem::path& working_dir = {});

// The files of the first start, until the page takes them.
struct LaunchFiles {
  explicit LaunchFiles(std::vector<std::string> files = {}) : files(std::move(files)) {}
  void set(std::vector<std::string> list);
  // The list, leaving it empty.
  std::vector<std::string> take();

 private:
  std::mutex lock;
  std::vector<std::string> files;
};

}  // namespace tavro
