#include "desktop/os/control_channel.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/async/spawn.hpp"

namespace tavro::os {

// Held through shared_ptr by the caller, by the accept_loop coroutine and by the close posted in
// close_control, so it outlives whichever of them finishes first.
struct ControlListener {
  asio::local::stream_protocol::acceptor acceptor;
  std::filesystem::path path;
  std::function<void(ControlStream)> connected;
};

namespace {

// SO_PEERCRED returns what the kernel recorded about the peer when it connected, not something the
// peer sends. A failed query counts as another user.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == geteuid();
}

// Whoever may rename or remove entries in the socket's folder can swap our
// socket for theirs. That is its owner, and anyone with write access unless
// the sticky bit confines each to their own entries (as in /tmp).
Result<void> check_socket_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // Followed when a link: the folder it leads to is where the socket lives.
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error("cannot use " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail("cannot use " + folder.string() + ": not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("cannot use " + folder.string() + ": it belongs to another user (uid " + std::to_string(st.st_uid) +
                ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail("cannot use " + folder.string() + ": others may write to it and it is not sticky");
  return {};
}

asio::awaitable<void> accept_loop(std::shared_ptr<ControlListener> listener) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    asio::error_code ec;
    ControlStream socket =
        co_await listener->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor ends a pending accept with operation_aborted. The is_open test covers a
    // close that happened during the pause below or just after an accept had completed.
    if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or another passing failure): the pending
      // connection stays queued, so retrying at once would only spin. Wait,
      // longer each time, until an accept succeeds again.
      if (backoff == std::chrono::milliseconds::zero()) spdlog::warn("control socket cannot accept: {}", ec.message());
      // Zero becomes 10 ms, then 20, 40 and so on up to the limit. Only the first failure of a run
      // sees zero, so a long run logs one warning.
      backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(10)), control_accept_backoff_limit);
      asio::steady_timer pause(listener->acceptor.get_executor(), backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // The next failure then warns again and starts from 10 ms.
    backoff = std::chrono::milliseconds::zero();
    if (!peer_is_same_user(socket.native_handle())) {
      spdlog::warn("control connection from another user refused");
      continue;
    }
    listener->connected(std::move(socket));
  }
}

}  // namespace

Result<std::shared_ptr<ControlListener>> listen_control(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path,
                                                        std::function<void(ControlStream)> connected) {
  const auto parent = path.parent_path();
  if (auto folder = check_socket_folder(parent.empty() ? std::filesystem::path(".") : parent); !folder)
    return fail("could not listen on " + path.string(), folder.error());
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  auto listener = std::make_shared<ControlListener>(
      ControlListener{asio::local::stream_protocol::acceptor(executor), path, std::move(connected)});
  asio::error_code ec;
  listener->acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) {
    // Created private: no other user may even connect.
    mode_t previous = umask(0177);
    listener->acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    umask(previous);
  }
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("could not listen on " + path.string() + ": " + ec.message());
  spawn_task(executor, "accept control clients", accept_loop(listener));
  return listener;
}

void close_control(const std::shared_ptr<ControlListener>& listener) {
  // The close runs on the acceptor's executor, where accept_loop uses it too, while the file goes
  // immediately.
  asio::post(listener->acceptor.get_executor(), [listener] { listener->acceptor.close(); });
  std::error_code ignored;
  std::filesystem::remove(listener->path, ignored);
}

}  // namespace tavro::os
