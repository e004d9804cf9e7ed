#pragma once

#include <string>
#include <vector>

namespace tavro {

// The whole program without a window: logging, the hand-over to a program
// already running on the same data directory, start-up, the node, the event
// pump and the control socket, until the `quit` command or SIGINT/SIGTERM.
// Returns the process's exit code.
int run_headless(std::vector<std::string> argv);

}  // namespace tavro
