#pragma once

#include <string>
#include <vector>

namespace tavro {

// The whole program with its window: everything run_headless does, plus the
// page in the "main" window, the global shortcut and the tray icon, with
// GTK's main loop on this thread. The display must be open
// (os::open_display). Returns the process's exit code.
int run_windowed(std::vector<std::string> argv);

}  // namespace tavro
