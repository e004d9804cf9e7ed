// The subcommands that are one call to the program, or a stream of its
// events.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <sstream>

#include "cli/control.hpp"
#include "cli/nearby_commands.hpp"
#include "cli/terminal_qr.hpp"

namespace tavro::cli {
namespace {

// "direct, 0.4 ms", "relayed, 31.0 ms", or "not connected" for a device's
// entry in the snapshot's "connections"; "nearby, not connected" when the
// program counts the device as there all the same (the window's dot).
std::string path_text(const nlohmann::ordered_json& connection, bool present) {
  auto path = connection.value("path", "none");
  if (path == "none") return present ? "nearby, not connected" : "not connected";
  const auto& rtt = connection.value("rttMs", nlohmann::ordered_json());
  if (!rtt.is_number()) return path;
  return fmt::format("{}, {:.1f} ms", path, rtt.get<double>());
}

// Runs one command and prints its result with `print`.
template <class Print>
int one_call(const Target& target, const std::string& name, const nlohmann::ordered_json& args, Print print) {
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto result = call_or_report(*connection, name, args);
  if (!result) return 1;
  print(*result);
  return 0;
}

std::string describe_content(const nlohmann::ordered_json& content) {
  std::string type = content.value("type", "");
  if (type == "text" || type == "clipboard") return type + ": " + content.value("text", "");
  if (type == "link") return "link: " + content.value("url", "");
  if (type == "file") return "file: " + content.value("path", "");
  if (type == "image") return "image: " + content.value("path", "");
  return content.dump();
}

// "2026-03-01 14:05" in this computer's time zone, from Unix milliseconds.
std::string local_time(std::uint64_t unix_millis) {
  std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  try {
    local = fmt::localtime(seconds);
  } catch (const fmt::format_error&) {
    return std::to_string(unix_millis);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// The paired device's name, or the start of its id when it is no longer paired.
std::string sender_name(const nlohmann::ordered_json& peers, const std::string& id) {
  for (const auto& peer : peers)
    if (peer.value("id", "") == id) return peer.value("name", "");
  return id.substr(0, 10);
}

// A pairing code grows with its addresses and name but stays far below
// this; more is not a code.
constexpr std::size_t max_code_bytes = 16 * 1024;

Result<std::string> read_code_from(std::istream& in) {
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_code_bytes) return fail("the code on standard input is too long");
  }
  // The first line that holds anything: `tavro-cli code` prints the code
  // first, then its QR picture.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
  }
  return fail("no code on standard input");
}

}  // namespace

int run_code(const Target& target, const Args& args) {
  if (!args.empty()) return usage("code");
  auto events = subscribe_to_events(target);
  if (!events) return 1;
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto code = call_or_report(*connection, "pairing_code", nlohmann::ordered_json::object());
  if (!code) return 1;
  // Nearby computers may pair by comparing digits meanwhile.
  if (!call_or_report(*connection, "pairing_view", {{"open", true}})) return 1;
  struct CloseOffer {
    ControlConnection& connection;
    ~CloseOffer() { (void)call_over_socket(connection, "pairing_view", {{"open", false}}); }
  } close_offer{*connection};
  std::string text = code->value("code", "");
  fmt::print("{}\n\n{}\nWaiting for the other device to pair (the code works for 10 minutes)...\n", text,
             terminal_qr(text));
  std::fflush(stdout);
  for (;;) {
    auto line = events->read_line();
    if (!line) return report(line.error().text());
    if (!*line) return report("the program stopped");
    const auto& event = (**line)["event"];
    if (event.value("type", "") == "comparison") {
      if (event.value("state", "") == "shown") ask_about_digits(target, event);
      if (event.value("state", "") == "failed")
        fmt::print("Pairing by comparing digits failed: {}\n", event.value("error", ""));
      std::fflush(stdout);
    }
    if (event.value("type", "") == "paired") {
      const auto& peer = event["peer"];
      fmt::print("Paired with {} ({})\n", peer.value("name", ""), peer.value("id", ""));
      return 0;
    }
  }
}

int run_pair(const Target& target, const Args& args) {
  if (args.size() == 2 && args[0] == "--nearby") return run_pair_nearby(target, args[1]);
  if (args.size() != 1) return usage("pair CODE");
  // "-": the code comes on standard input (pasted, or piped from another
  // device's `tavro-cli code`); the program trims and checks it.
  std::string code = args[0];
  if (code == "-") {
    auto read = read_code_from(std::cin);
    if (!read) return report(read.error().text());
    code = std::move(*read);
  }
  return one_call(target, "pair", {{"code", code}}, [](const nlohmann::ordered_json& peer) {
    fmt::print("Paired with {} ({})\n", peer.value("name", ""), peer.value("id", ""));
  });
}

int run_peers(const Target& target, const Args& args) {
  if (!args.empty()) return usage("peers");
  return one_call(target, "snapshot", nlohmann::ordered_json::object(), [](const nlohmann::ordered_json& snapshot) {
    const auto connections = snapshot.value("connections", nlohmann::ordered_json::object());
    for (const auto& peer : snapshot["peers"]) {
      std::string id = peer.value("id", "");
      fmt::print("{}  {}  {}  ({})\n", id, peer.value("kind", ""), peer.value("name", ""),
                 path_text(connections.value(id, nlohmann::ordered_json::object()), peer.value("present", false)));
    }
  });
}

int run_unpair(const Target& target, const Args& args) {
  if (args.size() != 1) return usage("unpair PEER");
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  return call_or_report(*connection, "unpair", {{"peer", *peer}}) ? 0 : 1;
}

int run_send_text(const Target& target, const Args& args) {
  if (args.size() != 2) return usage("send-text PEER TEXT");
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  auto sent = call_or_report(*connection, "send_text", {{"peer", *peer}, {"text", args[1]}, {"clipboard", false}});
  if (!sent) return 1;
  // The program keeps a text for a paired device it cannot reach; that is
  // not a delivery, so say so.
  if (sent->is_object() && sent->value("queued", false))
    fmt::print("{} is not reachable now; the text waits in the outbox until it is (tavro-cli outbox)\n", args[0]);
  return 0;
}

int run_outbox(const Target& target, const Args& args) {
  if (args.size() == 2 && args[0] == "cancel") {
    auto connection = connect_to_program(target);
    if (!connection) return 1;
    auto cancelled = call_or_report(*connection, "cancel", {{"id", args[1]}});
    if (!cancelled) return 1;
    return *cancelled == true ? 0 : report("nothing queued under " + args[1]);
  }
  if (!args.empty()) return usage("outbox [cancel ID]");
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto snapshot = call_or_report(*connection, "snapshot", nlohmann::ordered_json::object());
  auto entries = snapshot ? call_or_report(*connection, "outbox", nlohmann::ordered_json::object()) : std::nullopt;
  if (!entries) return 1;
  for (const auto& entry : *entries)
    fmt::print("{}  {}  {}  {}  {}\n", entry["id"].get<std::string>(), local_time(entry.value("queued", std::uint64_t{0})),
               sender_name((*snapshot)["peers"], entry.value("peer", "")), entry["kind"].get<std::string>(),
               entry["text"].get<std::string>());
  return 0;
}

int run_inbox(const Target& target, const Args& args) {
  if (!args.empty()) return usage("inbox");
  return one_call(target, "snapshot", nlohmann::ordered_json::object(), [](const nlohmann::ordered_json& snapshot) {
    for (const auto& item : snapshot["inbox"])
      fmt::print("{}  {}  {}\n", local_time(item.value("date", std::uint64_t{0})),
                 sender_name(snapshot["peers"], item.value("from", "")), describe_content(item["content"]));
  });
}

int run_events(const Target& target, const Args& args) {
  if (!args.empty()) return usage("events");
  auto events = subscribe_to_events(target);
  if (!events) return 1;
  for (;;) {
    auto line = events->read_line();
    if (!line) return report(line.error().text());
    if (!*line) return 0;  // the program ended
    fmt::print("{}\n", (**line)["event"].dump());
    std::fflush(stdout);
  }
}

int run_call(const Target& target, const Args& args) {
  if (args.empty() || args.size() > 2) return usage("call COMMAND [JSON-ARGS]");
  nlohmann::ordered_json call_args = nlohmann::ordered_json::object();
  if (args.size() == 2) {
    call_args = nlohmann::ordered_json::parse(args[1], nullptr, false);
    if (call_args.is_discarded()) return usage("call COMMAND [JSON-ARGS]   (JSON-ARGS must be JSON)");
  }
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  // The error text alone, as the page would get it.
  auto result = call_over_socket(*connection, args[0], call_args);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().text());
    return 1;
  }
  fmt::print("{}\n", result->dump());
  return 0;
}

int run_quit(const Target& target, const Args& args) {
  if (!args.empty()) return usage("quit");
  return one_call(target, "quit", nlohmann::ordered_json::object(), [](const nlohmann::ordered_json&) {});
}

}  // namespace tavro::cli
