#pragma once

// A blocking client of the control socket (control_socket.hpp), for the
// command-line tool and for a second start handing over to the first.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "desktop/os/control_channel_client.hpp"

namespace tavro {

struct ControlConnection {
  // Connects; fails with "nothing is listening on <path>" (Windows: "nothing
  // is listening on the pipe <pipe name>") when no program runs there, else
  // with the socket error.
  static Result<ControlConnection> open(const std::filesystem::path& path);

  // Makes reads and writes that wait longer than `limit` fail.
  void set_timeout(std::chrono::milliseconds limit);
  // Writes one request line and reads the answer line.
  Result<nlohmann::ordered_json> request(const nlohmann::ordered_json& message);
  // Reads the next line; none when the program closed the connection.
  Result<std::optional<nlohmann::ordered_json>> read_line();
  // Whether read_line has a whole line without reading the socket.
  bool has_buffered_line() const { return buffer.find('\n') != std::string::npos; }
  os::ControlClient& channel() { return client; }

  ControlConnection(ControlConnection&& other) noexcept
      : client(std::exchange(other.client, os::ControlClient{})), buffer(std::move(other.buffer)) {}
  ControlConnection& operator=(ControlConnection&&) = delete;
  ~ControlConnection();

 private:
  explicit ControlConnection(os::ControlClient client) : client(client) {}
  os::ControlClient client;
  std::string buffer;
};

// The answer of {"command": name, "args": args}: the result, or the error
// text as the error's message.
Result<nlohmann::ordered_json> call_over_socket(ControlConnection& connection, const std::string& name,
                                        const nlohmann::ordered_json& args);

}  // namespace tavro
