#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace tavro::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the fixture goes.
struct TempDir {
  std::filesystem::path path;

  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if create_directory made it.
    std::random_device random;
    do {
      path = std::filesystem::temp_directory_path() / ("tavro-test-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path));
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace tavro::test
