#pragma once

// "--help" and "--version" of the program, whichever shell it runs.

#include <optional>
#include <string>
#include <vector>

namespace tavro {

// Prints the usage or the version when `args` (the program's name first)
// asks for one, or refuses an option it does not know with the usage on
// stderr (exit 2), and returns the exit code; none when the program should
// start.
std::optional<int> answer_help_or_version(const std::vector<std::string>& args);

}  // namespace tavro
