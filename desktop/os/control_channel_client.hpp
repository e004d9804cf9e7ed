#pragma once

// The client's end of the control channel's transport (control_channel.hpp):
// plain blocking calls, so a client program needs no event loop. Linux: a
// Unix socket; Windows: a named pipe, whose server must run as the current
// user.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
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

// Connects; fails with "nothing is listening on <path>" when no program
// serves there, else with the system's error.
Result<ControlClient> connect_control(const std::filesystem::path& path);
void close_control_client(ControlClient& client);
// Reads what is there, up to buffer.size() bytes, waiting for at least one;
// 0 when the program closed the connection.
Result<std::size_t> read_control(ControlClient& client, std::span<char> buffer);
Result<void> write_control(ControlClient& client, std::string_view bytes);
// Waits until `first` or `second` can be read without waiting (or has been
// closed) and says which; false when Ctrl-C interrupted the wait.
bool wait_control_readable(ControlClient& first, ControlClient& second, bool& first_ready, bool& second_ready);

// From now on Ctrl-C no longer ends the program: each press is counted and
// interrupts wait_control_readable, so a client can wind down first.
void count_interrupts();
int interrupts_counted();

}  // namespace tavro::os
