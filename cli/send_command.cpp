// tavro-cli send PEER PATH...: starts one transfer per path and follows them
// until each has ended: progress from the program's "transfer" events, the
// outcome from the send request itself, so a transfer that fails before it
// starts (a peer that cannot be reached) is reported too.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "cli/control.hpp"
#include "cli/exit_codes.hpp"
#include "cli/progress.hpp"
#include "core/base/failure_kind.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/control_channel_client.hpp"
#include "desktop/os/terminal.hpp"

namespace tavro::cli {
namespace {

struct Tracked {
  std::string name;
  ProgressClock clock;
  bool ended = false;
};

// Waits until one of the connections has a line; false when interrupted.
bool wait_readable(ControlConnection& events, ControlConnection& sender, bool& events_ready, bool& sender_ready) {
  events_ready = events.has_buffered_line();
  sender_ready = sender.has_buffered_line();
  if (events_ready || sender_ready) return true;
  return os::wait_control_readable(events.channel(), sender.channel(), events_ready, sender_ready);
}

using Json = nlohmann::ordered_json;

struct SendView {
  bool terminal = os::terminal_takes_sequences();
  bool line_open = false;

  void progress(const std::string& text) {
    if (terminal) {
      fmt::print("\r\033[K{}", text);
      line_open = true;
    } else {
      fmt::print("{}\n", text);
    }
    std::fflush(stdout);
  }
  void ended(const std::string& text) {
    if (line_open) fmt::print("\r\033[K");
    line_open = false;
    fmt::print("{}\n", text);
    std::fflush(stdout);
  }
};

// Queues the paths and returns once they are queued: the program delivers
// when the device is reached.
int send_queued(ControlConnection& connection, const KnownPeer& peer, const std::vector<std::string>& paths,
                bool json) {
  auto queued = call_or_report(connection, "queue_send", {{"peer", peer.id}, {"paths", paths}});
  if (!queued) return exit_failed;
  for (const auto& entry : *queued) {
    if (json) {
      print_json_line(Json{{"type", "queued"}, {"id", entry.value("id", "")}, {"text", entry.value("text", "")}});
    } else {
      fmt::print("queued {}  {}\n", entry.value("id", ""), entry.value("text", ""));
    }
  }
  return exit_done;
}

// The "ended" line of --json for a transfer's ending as the program reported it.
Json ended_line(const std::string& id, const std::string& name, const std::optional<std::string>& error,
                const std::string& kind) {
  const char* state = !error ? "done" : kind == "cancelled" ? "cancelled" : "failed";
  return Json{{"type", "ended"},
              {"id", id},
              {"name", name},
              {"state", state},
              {"error", error ? Json(*error) : Json(nullptr)},
              {"kind", !error ? Json(nullptr) : Json(kind.empty() ? "other" : kind)}};
}

}  // namespace

int run_send(const Target& target, const Args& given) {
  Args args;
  bool queue = false;
  bool json = false;
  for (const auto& arg : given) {
    if (arg == "--queue") {
      queue = true;
    } else if (arg == "--json") {
      json = true;
    } else {
      args.push_back(arg);
    }
  }
  if (args.size() < 2) return usage("send");
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::error_code ec;
    auto path = std::filesystem::absolute(path_from_utf8(args[i]), ec);
    if (ec || !std::filesystem::exists(path, ec)) return report("no such file or folder: " + args[i]);
    path = path.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    paths.push_back(utf8_from_path(path));
  }
  auto connection = connect_to_program(target);
  if (!connection) return connection.error();
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  if (queue) return send_queued(*connection, *peer, paths, json);
  auto events = subscribe_to_events(target);
  if (!events) return events.error();
  // Ctrl-C cancels the transfers; a second one ends the program at once.
  os::count_interrupts();
  auto started = connection->request(Json{{"send", {{"peer", peer->id}, {"paths", paths}}}});
  if (!started) return report(started.error().text());
  if (started->contains("error")) return report((*started)["error"].get<std::string>());

  std::map<std::string, Tracked> tracked;
  for (const auto& entry : (*started)["started"]) {
    const std::string id = entry.value("id", "");
    tracked[id].name = utf8_from_path(path_from_utf8(entry.value("path", "")).filename());
    if (json) print_json_line(Json{{"type", "started"}, {"id", id}, {"path", entry.value("path", "")}});
  }
  SendView view;
  std::size_t ended = 0;
  std::size_t delivered = 0;
  bool cancelling = false;
  // A fresh connection for the cancels: this one is busy with the send.
  std::optional<ControlConnection> canceller;
  std::set<std::string> to_cancel;
  std::size_t unconfirmed = 0;  // outcomes the program could not learn
  while (ended < tracked.size()) {
    if (os::interrupts_counted() > 1) return 130;
    if (os::interrupts_counted() == 1 && !cancelling) {
      cancelling = true;
      if (!json) view.ended("tavro-cli: cancelling");
      if (auto opened = connect_to_program(target)) canceller.emplace(std::move(*opened));
      for (const auto& [id, t] : tracked)
        if (!t.ended) to_cancel.insert(id);
    }
    // A transfer not yet running cannot be cancelled; it is asked again at
    // each news until it is, or has ended.
    std::erase_if(to_cancel, [&](const std::string& id) {
      if (!canceller || tracked[id].ended) return true;
      auto cancelled = call_over_socket(*canceller, "cancel", {{"id", id}});
      return !cancelled || *cancelled == true;
    });
    bool events_ready = false;
    bool sender_ready = false;
    if (!wait_readable(*events, *connection, events_ready, sender_ready) || !(events_ready || sender_ready)) continue;

    ControlConnection& ready = sender_ready ? *connection : *events;
    auto line = ready.read_line();
    if (!line) {
      if (os::interrupts_counted() > 0) continue;
      return report(line.error().text());
    }
    if (!*line) return report("the program stopped");

    if (sender_ready) {
      const auto& end = (**line)["ended"];
      const std::string id = end.value("id", "");
      auto it = tracked.find(id);
      if (it == tracked.end() || it->second.ended) continue;
      it->second.ended = true;
      ++ended;
      std::optional<std::string> error;
      if (end["error"].is_string()) error = send_error_text(*peer, end["error"].get<std::string>());
      if (!error) ++delivered;
      if (error && error->starts_with(may_have_arrived_message)) ++unconfirmed;
      const std::string kind = end.value("kind", Json()).is_string() ? end["kind"].get<std::string>() : "";
      if (json) {
        print_json_line(ended_line(id, it->second.name, error, kind));
      } else {
        view.ended(it->second.name + ": " + error.value_or("delivered"));
      }
      continue;
    }

    const auto& event = (**line)["event"];
    if (event.value("type", "") != "transfer" || event.value("state", "") != "running") continue;
    auto it = tracked.find(event.value("id", ""));
    // Once cancelling, only the endings are news.
    if (it == tracked.end() || it->second.ended || cancelling) continue;
    std::uint64_t bytes = event.value("bytes", std::uint64_t{0});
    std::uint64_t size = event.value("size", std::uint64_t{0});
    if (json) {
      print_json_line(
          Json{{"type", "progress"}, {"id", it->first}, {"name", it->second.name}, {"bytes", bytes}, {"size", size}});
    } else {
      view.progress(
          progress_line(it->second.name, bytes, size, it->second.clock.rate(bytes, std::chrono::steady_clock::now())));
    }
  }
  if (delivered == tracked.size()) return exit_done;
  if (unconfirmed > 0 && delivered + unconfirmed == tracked.size()) return exit_may_have_arrived;
  return delivered == 0 && unconfirmed == 0 ? exit_failed : exit_partly_failed;
}

}  // namespace tavro::cli
