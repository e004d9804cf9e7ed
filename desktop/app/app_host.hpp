#pragma once

// What the window-less and the windowed program share around the
// application core: the hand-over to a program already running, the shell
// operations that need no window, and the control socket's handlers.

#include <asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/control/control_socket.hpp"
#include "desktop/os/clipboard.hpp"
#include "desktop/app/shell_state.hpp"
#include "desktop/app/startup.hpp"

namespace tavro {

// What both programs do first: logging, the environment's options, and the
// hand-over of the arguments to a program already running. The options to
// start with, or the exit code when this start ends here (after printing
// why, when it failed).
std::expected<SetupOptions, int> begin_start(const std::vector<std::string>& argv);

// "Tavro is running as NAME (ID PREFIX), listening on ADDRESSES; pair with:
// tavro-cli code": printed once the program serves.
std::string start_line(const std::string& name, const PeerId& id, const NodeAddress& address);

// How long a second start waits for the running program to take its files.
inline constexpr std::chrono::seconds handover_timeout{5};

enum class HandOver {
  taken,      // a running program took the files
  nobody,     // no program runs there
  refused,    // a program answered with an error
  no_answer,  // a program is there but did not answer in time
  foreign,    // another user's program serves the socket: not talked to
};

struct HandOverResult {
  HandOver outcome;
  std::string reason;     // the running program's, when it refused; why, when foreign
  std::size_t files = 0;  // how many were offered
};

// Hands the files named in `argv` (relative ones resolved against `cwd`) to
// a program already running on `socket`.
HandOverResult hand_over(const std::filesystem::path& socket, const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd);

// Why a program without a window refuses a second start's files when nobody
// follows its events to pick them up.
inline constexpr std::string_view windowless_handover_refusal =
    "it runs without a window, so nothing would pick the files up; send them with: tavro-cli send PEER FILE...";

// The system clipboard, or none after logging "clipboard watcher
// unavailable: ..." and switching sync off for this run (received content
// still reaches the inbox).
std::shared_ptr<os::SystemClipboard> open_clipboard_or_sync_off(SetupOptions& options);

// Events to the control socket's subscribers, notifications, the launcher,
// the system clipboard when there is one (else its operations only log);
// window operations only logged (a windowed program replaces them).
ShellOps base_shell_ops(std::weak_ptr<ControlServer> server, std::function<void(int)> exit,
                        const std::shared_ptr<os::SystemClipboard>& clipboard);

// Ends a start whose set-up failed: prints why ("Failed to setup app: ...")
// and stops the runtime. Returns the exit code, 1.
int end_failed_start(const Error& error, asio::thread_pool& pool);

// Serves the control socket and runs `main_loop` (which returns the exit
// code) until the program ends; then stops serving, stops watching the
// clipboard, closes the node, lets go of the app and joins the runtime. A
// start that lost the race for the socket hands its arguments over instead.
int serve_until_exit(const std::shared_ptr<ControlServer>& server, const std::vector<std::string>& argv,
                     const SetupOptions& options, std::shared_ptr<App> app, asio::thread_pool& pool,
                     const std::shared_ptr<os::SystemClipboard>& clipboard, const std::function<int()>& main_loop);

// Hands every clipboard change to clipboard sync; nothing without a clipboard.
void start_clipboard_sync(const std::shared_ptr<os::SystemClipboard>& clipboard, const App& app);

// Commands run on the app while it lives; a hand-over shows the window and
// passes the files on to the page, or, while `files_have_a_taker` says no,
// refuses them (windowless_handover_refusal); tracked sends report each
// transfer.
ControlHandlers control_handlers(std::weak_ptr<App> app, std::function<bool()> files_have_a_taker);

}  // namespace tavro
