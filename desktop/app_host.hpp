#pragma once

// What the window-less and the windowed program share around the
// application core: the hand-over to a program already running, the shell
// operations that need no window, and the control socket's handlers.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/control_socket.hpp"
#include "desktop/shell_state.hpp"

namespace tavro {

// Whether a program already running on `socket` took the arguments.
bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& argv,
               const std::filesystem::path& cwd);

// Events to the control socket's subscribers, notifications, the launcher;
// clipboard and window operations only logged (a windowed program replaces
// the window ones).
ShellOps base_shell_ops(std::weak_ptr<ControlServer> server, std::function<void(int)> exit);

// Commands run on the app while it lives; a hand-over shows the window and
// passes the files on to the page; tracked sends report each transfer.
ControlHandlers control_handlers(std::weak_ptr<App> app);

}  // namespace tavro
