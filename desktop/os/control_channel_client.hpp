#pragma once

// The client's end of the control channel's transport (control_channel.hpp):
// plain blocking calls, so a client program needs no event loop. Linux: a
// Unix socket; Windows: a named pipe, whose server must run as the current
// user.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace tavro::os {

// One blocking client connection. `handle` is the descriptor or handle,
// -1 when none.
struct ControlClient {
  std::intptr_t handle = -1;
  // Reads and writes that wait longer fail; zero waits without limit.
  std::chrono::milliseconds timeout{0};
};

// Connects; fails with "nothing is listening on <path>" (Windows: "nothing is
// listening on the pipe <pipe name>") when no program serves there, with a
// text holding control_held_by_another_user when the serving process runs as
// another user (its end is closed unwritten), else with the system's error.
Result<ControlClient> connect_control(const std::filesystem::path& path);
inline constexpr std::string_view control_held_by_another_user = "is held by another user";
// Whether connect_control failed because another user serves the channel.
inline bool held_by_another_user(const Error& error) {
  return error.message.find(control_held_by_another_user) != std::string::npos;
}
void close_control_client(ControlClient& client);
// Reads what is there, up to buffer.size() bytes, waiting for at least one;
// 0 when the program closed the connection.
Result<std::size_t> read_control(ControlClient& client, std::span<char> buffer);
Result<void> write_control(ControlClient& client, std::string_view bytes);
// The program serving `client`, held from this call on so that its end can be
// waited for even once its process id is reused: a pidfd on Linux, a
// process handle on Windows. `handle` is -1 when none.
struct ControlServerProcess {
  std::intptr_t handle = -1;
};
// Fails with the system's reason when the serving process cannot be found
// or held.
Result<ControlServerProcess> control_server_process(const ControlClient& client);
void close_control_server_process(ControlServerProcess& process);
// Waits at most `limit` for the process to end: true once it has ended
// (exited or been killed), false when `limit` passed first.
Result<bool> wait_control_server_end(const ControlServerProcess& process, std::chrono::milliseconds limit);

// Waits until `first` or `second` can be read without waiting (or has been
// closed) and says which; false when Ctrl-C interrupted the wait.
bool wait_control_readable(ControlClient& first, ControlClient& second, bool& first_ready, bool& second_ready);

// From now on Ctrl-C no longer ends the program: each press is counted and
// interrupts wait_control_readable, so a client can wind down first.
void count_interrupts();
int interrupts_counted();

}  // namespace tavro::os
