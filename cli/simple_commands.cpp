// The subcommands that are one call to the program, or a stream of its
// events.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <sstream>

#include "cli/control.hpp"
#include "cli/exit_codes.hpp"
#include "cli/nearby_commands.hpp"
#include "cli/one_line.hpp"
#include "cli/terminal_qr.hpp"
#include "core/node/node.hpp"
#include "desktop/os/standard_input.hpp"

namespace tavro::cli {
namespace {

using Json = nlohmann::ordered_json;

// "direct, 0.4 ms", "relayed, 31.0 ms", or "not connected" for a device's
// entry in the snapshot's "connections"; "nearby, not connected" when the
// program counts the device as there all the same (the window's dot).
std::string path_text(const Json& connection, bool present) {
  auto path = connection.value("path", "none");
  if (path == "none") return present ? "nearby, not connected" : "not connected";
  const auto& rtt = connection.value("rttMs", Json());
  if (!rtt.is_number()) return path;
  return fmt::format("{}, {:.1f} ms", path, rtt.get<double>());
}

// Takes "--json" out of `args`; whether it was there.
bool take_json_flag(Args& args) {
  auto it = std::find(args.begin(), args.end(), "--json");
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

// Runs one command and prints its result with `print`.
template <class Print>
int one_call(const Target& target, const std::string& name, const Json& args, Print print) {
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto result = call_or_report(*connection, name, args);
  if (!result) return exit_failed;
  print(*result);
  return exit_done;
}

std::string describe_content(const Json& content) {
  std::string type = content.value("type", "");
  if (type == "text" || type == "clipboard") return type + ": " + one_line(content.value("text", ""));
  if (type == "link") return "link: " + one_line(content.value("url", ""));
  if (type == "file") return "file: " + one_line(content.value("path", ""));
  if (type == "image") return "image: " + one_line(content.value("path", ""));
  return content.dump();
}

// "2026-03-01 14:05" in this computer's time zone, from Unix milliseconds.
std::string local_time(std::uint64_t unix_millis) {
  // Whole seconds only: 1999 milliseconds become 1.
  std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  try {
    // fmt::localtime throws when the time cannot be converted; the plain millisecond number is
    // then printed, so one odd date does not end a listing.
    local = fmt::localtime(seconds);
  } catch (const fmt::format_error&) {
    return std::to_string(unix_millis);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// The paired device's name, or none when it is no longer paired.
std::optional<std::string> paired_name(const Json& peers, const std::string& id) {
  for (const auto& peer : peers)
    if (peer.value("id", "") == id) return peer.value("name", "");
  return std::nullopt;
}

// The name, or the start of the id once the device is no longer paired.
std::string sender_name(const Json& peers, const std::string& id) {
  return paired_name(peers, id).value_or(id.substr(0, 10));
}

Json name_or_null(const Json& peers, const std::string& id) {
  auto name = paired_name(peers, id);
  return name ? Json(*name) : Json(nullptr);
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
  if (!events) return events.error();
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto code = call_or_report(*connection, "pairing_code", Json::object());
  if (!code) return exit_failed;
  // Nearby computers may pair by comparing digits meanwhile.
  if (!call_or_report(*connection, "pairing_view", {{"open", true}})) return exit_failed;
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
      return exit_done;
    }
  }
}

int run_pair(const Target& target, const Args& args) {
  if (args.size() == 2 && args[0] == "--nearby") return run_pair_nearby(target, args[1]);
  if (args.size() != 1) return usage("pair");
  // "-": the code comes on standard input (pasted, or piped from another
  // device's `tavro-cli code`); the program trims and checks it.
  std::string code = args[0];
  if (code == "-") {
    auto read = read_code_from(std::cin);
    if (!read) return report(read.error().text());
    code = std::move(*read);
  }
  return one_call(target, "pair", {{"code", code}}, [](const Json& peer) {
    fmt::print("Paired with {} ({})\n", peer.value("name", ""), peer.value("id", ""));
  });
}

int run_peers(const Target& target, const Args& given) {
  Args args = given;
  const bool json = take_json_flag(args);
  if (!args.empty()) return usage("peers");
  return one_call(target, "snapshot", Json::object(), [json](const Json& snapshot) {
    const auto connections = snapshot.value("connections", Json::object());
    for (const auto& peer : snapshot["peers"]) {
      std::string id = peer.value("id", "");
      const auto connection = connections.value(id, Json::object());
      if (json) {
        print_json_line(Json{{"id", id},
                             {"name", peer.value("name", "")},
                             {"kind", peer.value("kind", "")},
                             {"path", connection.value("path", "none")},
                             {"rttMs", connection.value("rttMs", Json())},
                             {"present", peer.value("present", false)}});
      } else {
        fmt::print("{}  {}  {}  ({})\n", id, peer.value("kind", ""), one_line(peer.value("name", "")),
                   path_text(connection, peer.value("present", false)));
      }
    }
  });
}

int run_unpair(const Target& target, const Args& args) {
  if (args.size() != 1) return usage("unpair");
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto peer = resolve_peer(*connection, args[0]);
  // Unpairing what is not paired changes nothing, which a script should hear.
  if (!peer) return report(peer.error().wrapped("nothing to unpair").text());
  return call_or_report(*connection, "unpair", {{"peer", peer->id}}) ? exit_done : exit_failed;
}

int run_send_text(const Target& target, const Args& args) {
  if (args.empty() || args.size() > 2) return usage("send-text");
  std::string text;
  if (args.size() == 1 || args[1] == "-") {
    if (os::standard_input_is_terminal()) {
      fmt::print(stderr, "tavro-cli: give TEXT, or pipe the text to standard input\n");
      return usage("send-text");
    }
    auto read = os::read_standard_input(max_content_bytes);
    if (!read) return report(read.error().text());
    if (!*read) return report("the text on standard input is over the content limit of 1 MiB");
    text = std::move(**read);
  } else {
    text = args[1];
  }
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  auto sent = call_over_socket(*connection, "send_text", {{"peer", peer->id}, {"text", text}, {"clipboard", false}});
  if (!sent) return report(send_error_text(*peer, sent.error().text()));
  // The program keeps a text for a paired device it cannot reach; that is
  // not a delivery, so say so.
  if (sent->is_object() && sent->value("queued", false))
    fmt::print("{} is not reachable now; the text waits in the outbox until it is (tavro-cli outbox)\n", args[0]);
  return exit_done;
}

int run_outbox(const Target& target, const Args& given) {
  Args args = given;
  const bool json = take_json_flag(args);
  if (args.size() == 2 && args[0] == "cancel") {
    auto connection = connect_to_program(target);
    if (!connection) return connection.error();
    auto cancelled = call_or_report(*connection, "cancel", {{"id", args[1]}});
    if (!cancelled) return exit_failed;
    return *cancelled == true ? exit_done : report("nothing queued under " + args[1]);
  }
  if (!args.empty()) return usage("outbox");
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto snapshot = call_or_report(*connection, "snapshot", Json::object());
  auto entries = snapshot ? call_or_report(*connection, "outbox", Json::object()) : std::nullopt;
  if (!entries) return exit_failed;
  const Json& peers = (*snapshot)["peers"];
  for (const auto& entry : *entries) {
    const std::string peer = entry.value("peer", "");
    if (json) {
      print_json_line(Json{{"id", entry.value("id", "")},
                           {"queued", entry.value("queued", std::uint64_t{0})},
                           {"peer", peer},
                           {"peerName", name_or_null(peers, peer)},
                           {"kind", entry.value("kind", "")},
                           {"text", entry.value("text", "")}});
    } else {
      fmt::print("{}  {}  {}  {}  {}\n", entry.value("id", ""), local_time(entry.value("queued", std::uint64_t{0})),
                 one_line(sender_name(peers, peer)), entry.value("kind", ""), one_line(entry.value("text", "")));
    }
  }
  return exit_done;
}

int run_inbox(const Target& target, const Args& given) {
  Args args = given;
  const bool json = take_json_flag(args);
  if (!args.empty()) return usage("inbox");
  return one_call(target, "snapshot", Json::object(), [json](const Json& snapshot) {
    const Json& peers = snapshot["peers"];
    for (const auto& item : snapshot["inbox"]) {
      const std::string from = item.value("from", "");
      if (json) {
        print_json_line(Json{{"id", item.value("id", "")},
                             {"date", item.value("date", std::uint64_t{0})},
                             {"from", from},
                             {"fromName", name_or_null(peers, from)},
                             {"content", item.value("content", Json::object())}});
      } else {
        fmt::print("{}  {}  {}\n", local_time(item.value("date", std::uint64_t{0})), one_line(sender_name(peers, from)),
                   describe_content(item["content"]));
      }
    }
  });
}

int run_events(const Target& target, const Args& args) {
  if (!args.empty()) return usage("events");
  auto events = subscribe_to_events(target);
  if (!events) return events.error();
  for (;;) {
    auto line = events->read_line();
    if (!line) return report(line.error().text());
    if (!*line) return exit_done;  // the program ended
    print_json_line((**line)["event"]);
    std::fflush(stdout);
  }
}

int run_call(const Target& target, const Args& args) {
  if (args.empty() || args.size() > 2) return usage("call");
  Json call_args = Json::object();
  if (args.size() == 2) {
    call_args = Json::parse(args[1], nullptr, false);
    if (call_args.is_discarded()) {
      fmt::print(stderr, "tavro-cli: JSON-ARGS must be JSON\n");
      return usage("call");
    }
  }
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  // The error text alone, as the page would get it.
  auto result = call_over_socket(*connection, args[0], call_args);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error().text());
    return exit_failed;
  }
  fmt::print("{}\n", result->dump());
  return exit_done;
}

}  // namespace tavro::cli
