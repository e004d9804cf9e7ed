/*
 * Exchanges JSON with the control socket, one value per line, blocking until each line is
 * complete. call_over_socket wraps a command for request, which writes it and takes the next line
 * as its answer, so no earlier line may still be unread at that point. Bytes received beyond a
 * line stay in buffer for the next read_line.
 */
#include "desktop/control/control_client.hpp"

#include <array>

namespace tavro {

Result<ControlConnection> ControlConnection::open(const std::filesystem::path& path) {
  auto client = os::connect_control(path);
  if (!client) return std::unexpected(client.error());
  return ControlConnection(*client);
}

void ControlConnection::set_timeout(std::chrono::milliseconds limit) { client.timeout = limit; }

ControlConnection::~ControlConnection() { os::close_control_client(client); }

Result<std::optional<nlohmann::ordered_json>> ControlConnection::read_line() {
  for (;;) {
    auto end = buffer.find('\n');
    if (end != std::string::npos) {
      auto parsed = nlohmann::ordered_json::parse(buffer.substr(0, end), nullptr, false);
      // Removed before the JSON check, so a bad line is used up and the next call continues after
      // it.
      buffer.erase(0, end + 1);
      if (parsed.is_discarded()) return fail("the program sent a line that is not JSON");
      return std::optional<nlohmann::ordered_json>(std::move(parsed));
    }
    std::array<char, 65536> chunk;
    auto n = os::read_control(client, chunk);
    if (!n) return std::unexpected(n.error());
    // End of stream; an unfinished line left in buffer is not returned.
    if (*n == 0) return std::optional<nlohmann::ordered_json>();
    buffer.append(chunk.data(), *n);
  }
}

Result<nlohmann::ordered_json> ControlConnection::request(const nlohmann::ordered_json& message) {
  if (auto written = os::write_control(client, message.dump() + "\n"); !written)
    return std::unexpected(written.error());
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
    // An error that is not a string is passed on as its JSON text.
    return fail(error.is_string() ? error.get<std::string>() : error.dump());
  }
  // An answer with neither an error nor a result yields null.
  return answer->value("result", nlohmann::ordered_json());
}

}  // namespace tavro
