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
#include "desktop/os/clipboard.hpp"
#include "desktop/shell_state.hpp"
#include "desktop/startup.hpp"

namespace tavro {

// Whether a program already running on `socket` took the arguments.
bool hand_over(const std::filesystem::path& socket, const std::vector<std::string>& argv,
               const std::filesystem::path& cwd);

// The system clipboard, or none after logging "clipboard watcher
// unavailable: ..." and switching sync off for this run (received content
// still reaches the inbox).
std::shared_ptr<os::SystemClipboard> open_clipboard_or_sync_off(SetupOptions& options);

// Events to the control socket's subscribers, notifications, the launcher,
// the system clipboard when there is one (else its operations only log);
// window operations only logged (a windowed program replaces them).
ShellOps base_shell_ops(std::weak_ptr<ControlServer> server, std::function<void(int)> exit,
                        const std::shared_ptr<os::SystemClipboard>& clipboard);

// Hands every clipboard change to clipboard sync; nothing without a clipboard.
void start_clipboard_sync(const std::shared_ptr<os::SystemClipboard>& clipboard, const App& app);

// Commands run on the app while it lives; a hand-over shows the window and
// passes the files on to the page; tracked sends report each transfer.
ControlHandlers control_handlers(std::weak_ptr<App> app);

}  // namespace tavro
