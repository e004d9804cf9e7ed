#pragma once
// Locks and unlocks a gnome-keyring daemon's login keyring the way a lock
// screen and a login manager do.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/run_command.hpp"

namespace tavro::test {

// Through the Secret Service on the session bus at `bus_address` (empty:
// this process's own session bus). True when the call went through.
inline bool lock_login_keyring(const std::string& bus_address = {}) {
  std::string command;
  if (!bus_address.empty()) command = "DBUS_SESSION_BUS_ADDRESS=" + shell_quote(bus_address) + " ";
  command +=
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\"";
  return run_command(command).status == 0;
}

// With its password, through the daemon's control socket in `runtime_dir`.
// Empty when the daemon unlocked it, else what went wrong.
inline std::string unlock_login_keyring(const std::filesystem::path& runtime_dir, const std::string& password) {
  const std::string path = (runtime_dir / "keyring" / "control").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "cannot connect to " + path;
  }
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // A credentials byte, then one packet: length, operation 1 (unlock), the password.
  const auto length = static_cast<std::uint32_t>(12 + password.size());
  std::string packet = std::string(1, '\0') + be32(length) + be32(1) + be32(static_cast<std::uint32_t>(password.size())) +
                       password;
  std::string error;
  char answer[8];
  if (::write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
    error = "cannot write to " + path;
  else if (::read(fd, answer, sizeof answer) != 8)
    error = "no answer from " + path;
  else if (answer[7] != 0)
    error = "the keyring refused the password";
  ::close(fd);
  return error;
}

}  // namespace tavro::test
