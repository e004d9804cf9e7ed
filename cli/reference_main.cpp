// tavro-cli-reference: prints tavro-cli's reference from its command table,
// as Markdown (docs/cli.md) or as the man page. Run by the build.
// Usage: tavro-cli-reference markdown | man VERSION

#include <fmt/format.h>

#include <string_view>

#include "cli/reference.hpp"

int main(int argc, char** argv) {
  const std::string_view form = argc > 1 ? argv[1] : "";
  if (form == "markdown" && argc == 2) {
    fmt::print("{}", tavro::cli::markdown_reference());
    return 0;
  }
  if (form == "man" && argc == 3) {
    fmt::print("{}", tavro::cli::man_page(argv[2]));
    return 0;
  }
  fmt::print(stderr, "usage: tavro-cli-reference markdown | man VERSION\n");
  return 2;
}
