/*
 * Copies the arguments unchanged into strings, the program's own name first.
 */
#include "desktop/os/program_arguments.hpp"

namespace tavro::os {

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace tavro::os
