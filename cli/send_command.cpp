// tavro-cli send PEER PATH...: starts one transfer per path and follows them
// through the program's "transfer" events until each has ended.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "cli/control.hpp"
#include "cli/progress.hpp"

namespace tavro::cli {
namespace {

std::atomic<int> interrupts{0};

void on_interrupt(int) { interrupts.fetch_add(1); }

// Ctrl-C interrupts the blocking read (no SA_RESTART) so the transfers can
// be cancelled; a second one ends the program at once.
void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

struct Tracked {
  std::string name;
  ProgressClock clock;
  bool ended = false;
  bool delivered = false;
};

// Whether an event for a transfer named `name` can be one of ours: the
// name as given, or a folder's archive.
bool name_matches(const std::multiset<std::string>& expected, const std::string& name) {
  if (expected.contains(name)) return true;
  return name.ends_with(".zip") && expected.contains(name.substr(0, name.size() - 4));
}

void forget_name(std::multiset<std::string>& expected, const std::string& name) {
  auto it = expected.find(name);
  if (it == expected.end() && name.ends_with(".zip")) it = expected.find(name.substr(0, name.size() - 4));
  if (it != expected.end()) expected.erase(it);
}

}  // namespace

int run_send(const Target& target, const Args& args) {
  if (args.size() < 2) return usage("send PEER PATH...");
  std::vector<std::string> paths;
  std::multiset<std::string> expected;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::error_code ec;
    auto path = std::filesystem::absolute(args[i], ec);
    if (ec || !std::filesystem::exists(path, ec)) return report("no such file or folder: " + args[i]);
    path = path.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    paths.push_back(path.string());
    expected.insert(path.filename().string());
  }
  auto connection = connect_to_program(target);
  if (!connection) return 1;
  auto peer = resolve_peer(*connection, args[0]);
  if (!peer) return report(peer.error().text());
  auto events = subscribe_to_events(target);
  if (!events) return 1;
  catch_interrupts();
  if (!call_or_report(*connection, "send_files", {{"peer", *peer}, {"paths", paths}})) return 1;

  const bool terminal = isatty(STDOUT_FILENO) == 1;
  std::map<std::string, Tracked> tracked;
  std::size_t ended = 0;
  bool cancelling = false;
  bool all_delivered = true;
  while (ended < paths.size()) {
    if (interrupts.load() > 1) return 130;
    if (interrupts.load() == 1 && !cancelling) {
      cancelling = true;
      if (terminal) fmt::print("\n");
      fmt::print(stderr, "tavro-cli: cancelling\n");
      for (const auto& [id, t] : tracked)
        if (!t.ended) (void)call_over_socket(*connection, "cancel", {{"id", id}});
      // Transfers that have not reported their start yet cannot be cancelled.
      if (tracked.size() < paths.size()) return 1;
    }
    auto line = events->read_line();
    if (!line) {
      if (interrupts.load() > 0) continue;
      return report(line.error().text());
    }
    if (!*line) return report("the program stopped");
    const auto& event = (**line)["event"];
    if (event.value("type", "") != "transfer" || event.value("incoming", true) || event.value("peer", "") != *peer)
      continue;
    std::string id = event.value("id", "");
    std::string name = event.value("name", "");
    std::string state = event.value("state", "");
    auto it = tracked.find(id);
    if (it == tracked.end()) {
      if (state != "running" || tracked.size() >= paths.size() || !name_matches(expected, name)) continue;
      forget_name(expected, name);
      it = tracked.emplace(id, Tracked{name, ProgressClock(), false, false}).first;
    }
    Tracked& t = it->second;
    if (t.ended) continue;
    std::uint64_t bytes = event.value("bytes", std::uint64_t{0});
    std::uint64_t size = event.value("size", std::uint64_t{0});
    if (state == "running") {
      auto line_text = progress_line(t.name, bytes, size, t.clock.rate(bytes, std::chrono::steady_clock::now()));
      if (terminal) {
        fmt::print("\r\033[K{}", line_text);
      } else {
        fmt::print("{}\n", line_text);
      }
    } else {
      t.ended = true;
      ++ended;
      t.delivered = state == "done";
      all_delivered = all_delivered && t.delivered;
      if (terminal) fmt::print("\r\033[K");
      if (t.delivered) {
        fmt::print("{}: delivered\n", t.name);
      } else {
        fmt::print("{}: {}: {}\n", t.name, state, event["error"].is_string() ? event["error"].get<std::string>() : "");
      }
    }
    std::fflush(stdout);
  }
  return all_delivered && !cancelling ? 0 : 1;
}

}  // namespace tavro::cli
