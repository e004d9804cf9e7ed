#include "desktop/os/control_channel_client.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

#include "desktop/os/windows/control_pipe.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// How long a client waits for a free pipe instance while the program is
// between two connections.
constexpr DWORD pipe_busy_wait_ms = 5000;

// Whether the program serving `pipe` runs as this user: anyone may create a
// pipe of any name first, and our client must not hand its requests to it.
bool server_is_same_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  HANDLE token = nullptr;
  bool same = false;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    std::array<unsigned char, 256> theirs{};
    std::array<unsigned char, 256> ours{};
    DWORD size = 0;
    HANDLE own_token = nullptr;
    if (GetTokenInformation(token, TokenUser, theirs.data(), theirs.size(), &size) &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own_token)) {
      if (GetTokenInformation(own_token, TokenUser, ours.data(), ours.size(), &size))
        same = EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                        reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid);
      CloseHandle(own_token);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return same;
}

}  // namespace

// The errors name the pipe, which is what a user can look for (the path
// only chooses its name: no file of that name exists).
Result<ControlClient> connect_control(const std::filesystem::path& path) {
  auto name = control_pipe_name(path);
  if (!name) return std::unexpected(name.error());
  const std::string pipe_text = utf8_from_wide(*name);
  for (;;) {
    HANDLE pipe = CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!server_is_same_user(pipe)) {
        CloseHandle(pipe);
        return fail("the pipe " + pipe_text + " " + std::string(control_held_by_another_user));
      }
      return ControlClient{reinterpret_cast<std::intptr_t>(pipe)};
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return fail("nothing is listening on the pipe " + pipe_text);
    if (error != ERROR_PIPE_BUSY)
      return std::unexpected(win32_error("could not connect to the pipe " + pipe_text, error));
    if (!WaitNamedPipeW(name->c_str(), pipe_busy_wait_ms)) {
      error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return fail("nothing is listening on the pipe " + pipe_text);
      return std::unexpected(win32_error("could not connect to the pipe " + pipe_text, error));
    }
  }
}

void close_control_client(ControlClient& client) {
  if (client.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(client.handle));
  client.handle = -1;
}

namespace {

// One overlapped read or write, waited for at most the client's timeout.
// The number of bytes moved; ERROR_BROKEN_PIPE (the other end closed) as 0.
Result<DWORD> transfer(ControlClient& client, void* data, DWORD size, bool write, const char* what) {
  HANDLE pipe = reinterpret_cast<HANDLE>(client.handle);
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return std::unexpected(win32_error(what, GetLastError()));
  BOOL done =
      write ? WriteFile(pipe, data, size, nullptr, &overlapped) : ReadFile(pipe, data, size, nullptr, &overlapped);
  DWORD error = done ? ERROR_SUCCESS : GetLastError();
  bool timed_out = false;
  if (!done && error == ERROR_IO_PENDING) {
    DWORD limit = client.timeout.count() > 0 ? static_cast<DWORD>(client.timeout.count()) : INFINITE;
    if (WaitForSingleObject(overlapped.hEvent, limit) == WAIT_TIMEOUT) {
      CancelIoEx(pipe, &overlapped);
      timed_out = true;
    }
  }
  DWORD moved = 0;
  if (done || error == ERROR_IO_PENDING) {
    if (GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) {
      error = ERROR_SUCCESS;
    } else {
      error = GetLastError();
    }
  }
  CloseHandle(overlapped.hEvent);
  if (error == ERROR_SUCCESS) return moved;
  if (timed_out) return fail(std::string(what) + ": timed out");
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return DWORD{0};
  return std::unexpected(win32_error(what, error));
}

}  // namespace

Result<std::size_t> read_control(ControlClient& client, std::span<char> buffer) {
  auto n = transfer(client, buffer.data(), static_cast<DWORD>(buffer.size()), false, "could not read from the program");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::size_t>(*n);
}

Result<void> write_control(ControlClient& client, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = transfer(client, const_cast<char*>(bytes.data() + sent),
                      static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, control_pipe_buffer_size)), true,
                      "could not write to the program");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("could not write to the program: the program closed the connection");
    sent += *n;
  }
  return {};
}

Result<ControlServerProcess> control_server_process(const ControlClient& client) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(client.handle), &pid))
    return std::unexpected(win32_error("could not learn which process serves the pipe", GetLastError()));
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr)
    return std::unexpected(win32_error("could not watch process " + std::to_string(pid), GetLastError()));
  return ControlServerProcess{reinterpret_cast<std::intptr_t>(process)};
}

void close_control_server_process(ControlServerProcess& process) {
  if (process.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(process.handle));
  process.handle = -1;
}

Result<bool> wait_control_server_end(const ControlServerProcess& process, std::chrono::milliseconds limit) {
  DWORD waited = WaitForSingleObject(reinterpret_cast<HANDLE>(process.handle),
                                     static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1)));
  if (waited == WAIT_OBJECT_0) return true;
  if (waited == WAIT_TIMEOUT) return false;
  return std::unexpected(win32_error("could not wait for the program to end", GetLastError()));
}

namespace {

std::atomic<int> interrupts{0};
// Set by Ctrl-C, so a wait wakes at once.
HANDLE interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  interrupts.fetch_add(1);
  SetEvent(interrupt_event);
  return TRUE;
}

// Whether a read would not wait: data are there, or the pipe has closed.
bool readable(const ControlClient& client) {
  DWORD available = 0;
  if (!PeekNamedPipe(reinterpret_cast<HANDLE>(client.handle), nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

}  // namespace

bool wait_control_readable(ControlClient& first, ControlClient& second, bool& first_ready, bool& second_ready) {
  // A pipe has no readiness to wait on without reading from it; the two are
  // looked at every few milliseconds instead, and Ctrl-C ends the wait at once.
  constexpr DWORD look_every_ms = 10;
  int seen = interrupts.load();
  for (;;) {
    first_ready = readable(first);
    second_ready = readable(second);
    if (first_ready || second_ready) return true;
    if (WaitForSingleObject(interrupt_event, look_every_ms) == WAIT_OBJECT_0 || interrupts.load() != seen) {
      ResetEvent(interrupt_event);
      return false;
    }
  }
}

void count_interrupts() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interrupts_counted() { return interrupts.load(); }

}  // namespace tavro::os
