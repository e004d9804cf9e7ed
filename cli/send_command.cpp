// tavro-cli send PEER PATH...: starts one transfer per path and follows them
// until each has ended: progress from the program's "transfer" events, the
// outcome from the send request itself, so a transfer that fails before it
// starts (a peer that cannot be reached) is reported too.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "cli/control.hpp"
#include "cli/progress.hpp"
#include "core/base/failure_kind.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/control_channel_client.hpp"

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

struct SendView {
  bool terminal = isatty(STDOUT_FILENO) == 1;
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

}  // namespace

int run_send(const Target& target, const Args& given) {
  Args args = given;
  const bool queue = !args.empty() && args[0] == "--queue";
  if (queue) args.erase(args.begin());
  if (args.size() < 2) return usage("send [--queue] PEER PATH...");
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
  if (!connection) return 1;
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  if (queue) {
    // Returns once queued: the program delivers when the device is reached.
    auto queued = call_or_report(*connection, "queue_send", {{"peer", *peer}, {"paths", paths}});
    if (!queued) return 1;
    for (const auto& entry : *queued) fmt::print("queued {}  {}\n", entry["id"].get<std::string>(), entry["text"].get<std::string>());
    return 0;
  }
  auto events = subscribe_to_events(target);
  if (!events) return 1;
  // Ctrl-C cancels the transfers; a second one ends the program at once.
  os::count_interrupts();
  auto started = connection->request(nlohmann::ordered_json{{"send", {{"peer", *peer}, {"paths", paths}}}});
  if (!started) return report(started.error().text());
  if (started->contains("error")) return report((*started)["error"].get<std::string>());

  std::map<std::string, Tracked> tracked;
  for (const auto& entry : (*started)["started"])
    tracked[entry["id"].get<std::string>()].name =
        utf8_from_path(path_from_utf8(entry["path"].get<std::string>()).filename());
  SendView view;
  std::size_t ended = 0;
  bool cancelling = false;
  bool all_delivered = true;
  bool all_known = true;  // no outcome that the program could not learn
  while (ended < tracked.size()) {
    if (os::interrupts_counted() > 1) return 130;
    if (os::interrupts_counted() == 1 && !cancelling) {
      cancelling = true;
      view.ended("tavro-cli: cancelling");
      // A fresh connection: this one is busy with the send.
      if (auto canceller = connect_to_program(target))
        for (const auto& [id, t] : tracked)
          if (!t.ended) (void)call_over_socket(*canceller, "cancel", {{"id", id}});
    }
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
      auto it = tracked.find(end.value("id", ""));
      if (it == tracked.end() || it->second.ended) continue;
      it->second.ended = true;
      ++ended;
      if (end["error"].is_null()) {
        view.ended(it->second.name + ": delivered");
      } else {
        const std::string error = end["error"].get<std::string>();
        if (error.starts_with(may_have_arrived_message)) {
          all_known = false;
        } else {
          all_delivered = false;
        }
        view.ended(it->second.name + ": " + error);
      }
      continue;
    }

    const auto& event = (**line)["event"];
    if (event.value("type", "") != "transfer" || event.value("state", "") != "running") continue;
    auto it = tracked.find(event.value("id", ""));
    if (it == tracked.end() || it->second.ended) continue;
    std::uint64_t bytes = event.value("bytes", std::uint64_t{0});
    std::uint64_t size = event.value("size", std::uint64_t{0});
    // A folder's progress carries its archive's name.
    it->second.name = event.value("name", it->second.name);
    view.progress(progress_line(it->second.name, bytes, size,
                                it->second.clock.rate(bytes, std::chrono::steady_clock::now())));
  }
  if (!all_delivered || cancelling) return 1;
  return all_known ? 0 : exit_may_have_arrived;
}

}  // namespace tavro::cli
