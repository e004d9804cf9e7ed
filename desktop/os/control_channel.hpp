#pragma once

// The transport under the control channel (desktop/control/): a byte stream
// between the running program and its local clients that only the program's
// own user can open. Linux: a Unix socket created mode 0600, whose peer's
// user is checked on accept. Windows: a named pipe whose security descriptor
// admits the current user alone. This is the listening side; clients use
// control_channel_client.hpp.

#include <asio/any_io_executor.hpp>
#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>
#else
#include <asio/local/stream_protocol.hpp>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/base/error.hpp"

namespace tavro::os {

#ifdef _WIN32
using ControlStream = asio::windows::stream_handle;
#else
using ControlStream = asio::local::stream_protocol::socket;
#endif

// The longest pause between accept attempts while accepting fails (for
// example with every descriptor in use).
inline constexpr std::chrono::milliseconds control_accept_backoff_limit{1000};

struct ControlListener;

// Creates the channel at `path`, replacing what a program that stopped
// answering left there, and accepts connections on `executor` until closed:
// each connection of this user goes to `connected`; others are refused with a
// warning. Fails with "could not listen on <path>: <reason>"; on Linux also
// when the socket's folder belongs to another user (not root) or others may
// write to it without the sticky bit, so could swap the socket; on Windows also
// while a program that stopped answering still holds the pipe, since a pipe
// cannot be taken from a living process.
Result<std::shared_ptr<ControlListener>> listen_control(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path,
                                                        std::function<void(ControlStream)> connected);

// Stops accepting and removes what listen_control created. Safe from any
// thread; connections already handed out stay open.
void close_control(const std::shared_ptr<ControlListener>& listener);

}  // namespace tavro::os
