#pragma once

#include <string>
#include <vector>

namespace tavro::os {

// The program's command line, its own name first, as UTF-8 text (Linux:
// argv's bytes as they are; Windows: the UTF-16 command line, which the
// narrow argv would have cut down to the ANSI code page).
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace tavro::os
