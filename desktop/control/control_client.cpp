#include "desktop/control/control_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro {

Result<ControlConnection> ControlConnection::open(const std::filesystem::path& path) {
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
  return ControlConnection(fd);
}

void ControlConnection::set_timeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

ControlConnection::~ControlConnection() {
  if (socket >= 0) ::close(socket);
}

Result<std::optional<nlohmann::ordered_json>> ControlConnection::read_line() {
  for (;;) {
    auto end = buffer.find('\n');
    if (end != std::string::npos) {
      auto parsed = nlohmann::ordered_json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (parsed.is_discarded()) return fail("the program sent a line that is not JSON");
      return std::optional<nlohmann::ordered_json>(std::move(parsed));
    }
    char chunk[65536];
    ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return fail("interrupted");
    if (n < 0) return std::unexpected(os_error("could not read from the program", errno));
    if (n == 0) return std::optional<nlohmann::ordered_json>();
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<nlohmann::ordered_json> ControlConnection::request(const nlohmann::ordered_json& message) {
  std::string line = message.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error("could not write to the program", errno));
    sent += static_cast<std::size_t>(n);
  }
  auto answer = read_line();
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return fail("the program closed the connection without answering");
  return std::move(**answer);
}

Result<nlohmann::ordered_json> call_over_socket(ControlConnection& connection, const std::string& name,
                                        const nlohmann::ordered_json& args) {
  nlohmann::ordered_json request = {{"command", name}, {"args", args}};
  auto answer = connection.request(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("error")) {
    const auto& error = (*answer)["error"];
    return fail(error.is_string() ? error.get<std::string>() : error.dump());
  }
  return answer->value("result", nlohmann::ordered_json());
}

}  // namespace tavro
