#include "desktop/os/terminal.hpp"

#include <unistd.h>

namespace tavro::os {

bool terminal_takes_sequences() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace tavro::os
