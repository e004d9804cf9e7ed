// tavro-cli quit [--wait] [--timeout SECONDS]: ends the program, and with
// --wait returns only once its process has ended, so that an installer can
// replace its files and a script can start a fresh one.

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "cli/control.hpp"
#include "cli/exit_codes.hpp"

namespace tavro::cli {
namespace {

constexpr std::chrono::seconds default_quit_wait{30};

// The serving process, let go when it goes.
struct HeldProcess {
  os::ControlServerProcess process;
  explicit HeldProcess(os::ControlServerProcess held) : process(held) {}
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess() { os::close_control_server_process(process); }
};

std::optional<std::chrono::seconds> parse_seconds(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 24 * 3600) return std::nullopt;
  return std::chrono::seconds(value);
}

}  // namespace

int run_quit(const Target& target, const Args& args) {
  constexpr const char* line = "quit [--wait] [--timeout SECONDS]";
  bool wait = false;
  std::chrono::seconds limit = default_quit_wait;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--wait") {
      wait = true;
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      auto seconds = parse_seconds(args[++i]);
      if (!seconds) return usage(line);
      limit = *seconds;
      wait = true;
    } else {
      return usage(line);
    }
  }
  auto connection = connect_to_program(target);
  if (!connection) return exit_not_running;
  if (!wait) return call_or_report(*connection, "quit", nlohmann::ordered_json::object()) ? exit_done : exit_failed;

  // Taken before asking, while the program is sure to be the one serving.
  auto process = os::control_server_process(connection->channel());
  if (!process) return report(process.error().text());
  HeldProcess held{*process};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A program that stopped answering must not keep the wait from ending.
  connection->set_timeout(limit);
  auto answer =
      connection->request(nlohmann::ordered_json{{"command", "quit"}, {"args", nlohmann::ordered_json::object()}});
  // A refusal is reported; an answer lost because the program closed the
  // connection on its way out, or never sent, is left to the wait below.
  if (answer && answer->contains("error")) {
    const auto& error = (*answer)["error"];
    return report(error.is_string() ? error.get<std::string>() : error.dump());
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto ended = os::wait_control_server_end(held.process, std::max(left, std::chrono::milliseconds(0)));
  if (!ended) return report(ended.error().text());
  if (!*ended) {
    fmt::print(stderr, "tavro-cli: the program did not end within {} s\n", limit.count());
    return exit_timed_out;
  }
  return exit_done;
}

}  // namespace tavro::cli
