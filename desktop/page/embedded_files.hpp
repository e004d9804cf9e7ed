#pragma once

// Files built into the program: the page, the bridge script and the icons.

#include <string_view>
#include <vector>

namespace tavro {

struct EmbeddedFile {
  std::string_view key;  // "/index.html", "/bridge.js", "/tavro.svg", ...
  std::string_view bytes;
};

// The three files of the page, served under the app's own origin.
extern const std::vector<EmbeddedFile> page_files;
// What only the shell uses: the bridge script and the icons.
extern const std::vector<EmbeddedFile> shell_files;

// The file stored under `key`, if any.
const EmbeddedFile* find_embedded(const std::vector<EmbeddedFile>& files, std::string_view key);

}  // namespace tavro
