#include "desktop/os/control_channel.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <spdlog/spdlog.h>
#include <windows.h>
#include <sddl.h>

#include <optional>
#include <utility>

#include "desktop/os/windows/control_pipe.hpp"
#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

namespace {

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
    HANDLE pipe = CreateNamedPipeW(
        name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, control_pipe_buffer_size, control_pipe_buffer_size, 0, &attributes);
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
  auto name = control_pipe_name(path);
  if (!name) return std::unexpected(name.error());
  const std::string pipe_text = utf8_from_wide(*name);
  auto descriptor = owner_only_descriptor();
  if (!descriptor) return fail("could not listen on the pipe " + pipe_text + ": " + descriptor.error().text());
  auto listener =
      std::make_shared<ControlListener>(executor, std::move(*name), std::move(*descriptor), std::move(connected));
  // The first instance is made here, so that a name already taken (another
  // start of ours won the race, or a program that stopped answering still
  // holds it) fails this start instead of a later accept.
  auto pipe = listener->create_instance();
  if (!pipe) return fail("could not listen on the pipe " + pipe_text + ": " + pipe.error().text());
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

}  // namespace tavro::os
