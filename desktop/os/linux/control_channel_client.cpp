#include "desktop/os/control_channel_client.hpp"

#include <poll.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

namespace tavro::os {

Result<ControlClient> connect_control(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("could not create a socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    if (error == ENOENT || error == ECONNREFUSED) return fail("nothing is listening on " + text);
    return std::unexpected(os_error("could not connect to " + text, error));
  }
  // Where others may create files (a shared runtime folder), a socket at our
  // name can be another user's program, which would be handed our files and
  // commands: the credentials the server listened with must be ours.
  ucred server{};
  socklen_t size = sizeof server;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(os_error("could not learn who serves " + text, error));
  }
  if (server.uid != ::geteuid()) {
    ::close(fd);
    return fail("the control socket " + text + " " + std::string(control_held_by_another_user) + " (uid " +
                std::to_string(server.uid) + ")");
  }
  return ControlClient{fd};
}

void close_control_client(ControlClient& client) {
  if (client.handle >= 0) ::close(static_cast<int>(client.handle));
  client.handle = -1;
}

namespace {

void apply_timeout(const ControlClient& client) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(client.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(client.timeout.count() % 1000 * 1000);
  ::setsockopt(static_cast<int>(client.handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(static_cast<int>(client.handle), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Result<std::size_t> read_control(ControlClient& client, std::span<char> buffer) {
  apply_timeout(client);
  ssize_t n = ::recv(static_cast<int>(client.handle), buffer.data(), buffer.size(), 0);
  if (n < 0 && errno == EINTR) return fail("interrupted");
  if (n < 0) return std::unexpected(os_error("could not read from the program", errno));
  return static_cast<std::size_t>(n);
}

Result<void> write_control(ControlClient& client, std::string_view bytes) {
  apply_timeout(client);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(static_cast<int>(client.handle), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("could not write to the program", errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<ControlServerProcess> control_server_process(const ControlClient& client) {
  // The credentials the listening program had when it called listen().
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(static_cast<int>(client.handle), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return std::unexpected(os_error("could not learn which process serves the control socket", errno));
  int pidfd = ::pidfd_open(peer.pid, 0);
  if (pidfd < 0) return std::unexpected(os_error("could not watch process " + std::to_string(peer.pid), errno));
  return ControlServerProcess{pidfd};
}

void close_control_server_process(ControlServerProcess& process) {
  if (process.handle >= 0) ::close(static_cast<int>(process.handle));
  process.handle = -1;
}

Result<bool> wait_control_server_end(const ControlServerProcess& process, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{static_cast<int>(process.handle), POLLIN, 0};
    // A pidfd becomes readable when its process ends.
    int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::unexpected(os_error("could not wait for the program to end", errno));
  }
}

bool wait_control_readable(ControlClient& first, ControlClient& second, bool& first_ready, bool& second_ready) {
  pollfd fds[2] = {{static_cast<int>(first.handle), POLLIN, 0}, {static_cast<int>(second.handle), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return false;
  first_ready = fds[0].revents != 0;
  second_ready = fds[1].revents != 0;
  return true;
}

namespace {

std::atomic<int> interrupts{0};

void on_interrupt(int) { interrupts.fetch_add(1); }

}  // namespace

void count_interrupts() {
  // Without SA_RESTART, so a blocking wait returns to its caller.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

int interrupts_counted() { return interrupts.load(); }

}  // namespace tavro::os
