#include "desktop/os/control_channel.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <windows.h>
#include <sddl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

namespace {

constexpr DWORD pipe_buffer_size = 64 * 1024;
// How long a client waits for a free pipe instance while the program is
// between two connections.
constexpr DWORD pipe_busy_wait_ms = 5000;

// The pipe for `path`: named after the user and the path, so every user and
// every data folder has its own. Pipe names live in one namespace for the
// whole machine; the user's SID in the name keeps users from meeting by
// accident, the security descriptor and the client's check on the server's
// user keep them apart on purpose.
Result<std::wstring> pipe_name(const std::filesystem::path& path) {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(win32_error("cannot read this user's identity", GetLastError()));
  std::string key = utf8_from_path(std::filesystem::absolute(path).lexically_normal());
  std::array<std::uint8_t, 8> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     nullptr, 0);
  return L"\\\\.\\pipe\\tavro-" + *sid + L"-" + wide_from_utf8(hex_encode(digest));
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Full access for the current user alone; no inherited entries.
Result<std::unique_ptr<void, LocalFreeDeleter>> owner_only_descriptor() {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(win32_error("cannot read this user's identity", GetLastError()));
  std::wstring text = L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return std::unexpected(win32_error("cannot make the pipe's security descriptor", GetLastError()));
  return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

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

struct ControlListener : std::enable_shared_from_this<ControlListener> {
  asio::strand<asio::any_io_executor> strand;
  std::wstring name;
  std::unique_ptr<void, LocalFreeDeleter> descriptor;
  std::function<void(ControlStream)> connected;
  // The instance waiting for the next client; touched only on the strand.
  std::optional<ControlStream> waiting;
  // The first instance, made before serving starts.
  HANDLE made_first = INVALID_HANDLE_VALUE;
  bool closed = false;
  bool first = true;

  ControlListener(const asio::any_io_executor& executor, std::wstring name,
                  std::unique_ptr<void, LocalFreeDeleter> descriptor, std::function<void(ControlStream)> connected)
      : strand(asio::make_strand(executor)),
        name(std::move(name)),
        descriptor(std::move(descriptor)),
        connected(std::move(connected)) {}

  Result<HANDLE> create_instance() {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // The first instance must be new: a pipe of this name that someone else
    // made first would otherwise receive our clients.
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                                PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, pipe_buffer_size, pipe_buffer_size, 0, &attributes);
    if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(win32_error("cannot create the pipe", GetLastError()));
    first = false;
    return pipe;
  }

  // Offers a fresh instance and hands it on once a client connects; runs on
  // the strand.
  void accept_next() {
    if (closed) return;
    auto pipe = made_first != INVALID_HANDLE_VALUE ? Result<HANDLE>(std::exchange(made_first, INVALID_HANDLE_VALUE))
                                                   : create_instance();
    if (!pipe) {
      spdlog::warn("control pipe cannot accept: {}", pipe.error().text());
      return;
    }
    waiting.emplace(strand, *pipe);
    auto self = shared_from_this();
    asio::windows::overlapped_ptr pending(strand, [self](const asio::error_code& ec, std::size_t) {
      self->on_connect(ec);
    });
    BOOL done = ConnectNamedPipe(*pipe, pending.get());
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (done || error == ERROR_IO_PENDING) {
      pending.release();
    } else if (error == ERROR_PIPE_CONNECTED) {
      // A client came between creating the instance and waiting for one.
      pending.complete(asio::error_code(), 0);
    } else {
      pending.complete(asio::error_code(static_cast<int>(error), asio::system_category()), 0);
    }
  }

  void on_connect(const asio::error_code& ec) {
    std::optional<ControlStream> stream = std::move(waiting);
    waiting.reset();
    if (closed) return;
    // No other user can have connected: the pipe's access list admits this
    // user alone.
    if (ec) {
      spdlog::warn("control pipe cannot accept: {}", ec.message());
    } else if (stream) {
      connected(std::move(*stream));
    }
    accept_next();
  }
};

Result<std::shared_ptr<ControlListener>> listen_control(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path,
                                                        std::function<void(ControlStream)> connected) {
  auto name = pipe_name(path);
  if (!name) return std::unexpected(name.error());
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return fail("could not listen on " + path.string() + ": " + descriptor.error().text());
  auto listener =
      std::make_shared<ControlListener>(executor, std::move(*name), std::move(*descriptor), std::move(connected));
  // The first instance is made here, so that a name already taken (another
  // start of ours won the race, or a program that stopped answering still
  // holds it) fails this start instead of a later accept.
  auto pipe = listener->create_instance();
  if (!pipe) return fail("could not listen on " + path.string() + ": " + pipe.error().text());
  listener->made_first = *pipe;
  asio::post(listener->strand, [listener] { listener->accept_next(); });
  return listener;
}

void close_control(const std::shared_ptr<ControlListener>& listener) {
  asio::post(listener->strand, [listener] {
    listener->closed = true;
    if (listener->waiting) listener->waiting->close();
  });
}

Result<ControlClient> connect_control(const std::filesystem::path& path) {
  auto name = pipe_name(path);
  if (!name) return std::unexpected(name.error());
  for (;;) {
    HANDLE pipe = CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!server_is_same_user(pipe)) {
        CloseHandle(pipe);
        return fail("the pipe for " + path.string() + " is held by another user");
      }
      return ControlClient{reinterpret_cast<std::intptr_t>(pipe)};
    }
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return fail("nothing is listening on " + path.string());
    if (error != ERROR_PIPE_BUSY) return std::unexpected(win32_error("could not connect to " + path.string(), error));
    if (!WaitNamedPipeW(name->c_str(), pipe_busy_wait_ms)) {
      error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return fail("nothing is listening on " + path.string());
      return std::unexpected(win32_error("could not connect to " + path.string(), error));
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
  BOOL done = write ? WriteFile(pipe, data, size, nullptr, &overlapped) : ReadFile(pipe, data, size, nullptr, &overlapped);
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
                      static_cast<DWORD>(std::min<std::size_t>(bytes.size() - sent, pipe_buffer_size)), true,
                      "could not write to the program");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("could not write to the program: the program closed the connection");
    sent += *n;
  }
  return {};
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
