#include "desktop/app/presence_watch.hpp"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "core/async/spawn.hpp"
#include "desktop/app/shell_state.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {

std::chrono::seconds next_probe_wait(std::chrono::seconds previous, bool answered) {
  if (answered || previous < probe_first_wait) return probe_first_wait;
  return std::min(previous * 2, probe_longest_wait);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Probes {
  struct Schedule {
    Clock::time_point due{};
    std::chrono::seconds wait{0};
    bool running = false;
  };
  std::mutex lock;
  std::map<PeerId, Schedule> by_peer;  // paired devices only
};

asio::awaitable<void> probe(std::shared_ptr<Node> node, std::shared_ptr<Probes> probes, PeerId peer) {
  const bool answered = static_cast<bool>(co_await node->connect(peer));
  spdlog::debug("presence probe {} remote={}", answered ? "answered" : "unanswered", peer.to_string());
  std::lock_guard guard(probes->lock);
  auto& schedule = probes->by_peer[peer];
  schedule.running = false;
  schedule.wait = next_probe_wait(schedule.wait, answered);
  schedule.due = Clock::now() + schedule.wait;
}

void probe_absent(App& app, Probes& shared, const std::shared_ptr<Probes>& handle,
                  const std::vector<std::pair<PeerId, bool>>& presence) {
  const auto now = Clock::now();
  std::lock_guard guard(shared.lock);
  std::erase_if(shared.by_peer, [&](const auto& entry) {
    return std::ranges::none_of(presence, [&](const auto& p) { return p.first == entry.first; });
  });
  for (const auto& [peer, present] : presence) {
    auto& schedule = shared.by_peer[peer];
    if (present || schedule.running || now < schedule.due) continue;
    schedule.running = true;
    spawn_task(app.node().executor(), "probe an absent device", probe(app.state->node, handle, peer));
  }
}

using Presence = std::vector<std::pair<PeerId, bool>>;

Presence presence_of(const Node& node) {
  Presence out;
  for (const auto& peer : node.peers().list()) out.emplace_back(peer.id, node.is_present(peer.id));
  return out;
}

asio::awaitable<void> watch(std::weak_ptr<App> weak, Presence last) {
  auto probes = std::make_shared<Probes>();
  for (;;) {
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await tick.async_wait(asio::use_awaitable);
    auto app = weak.lock();
    if (!app || app->node().is_closing()) co_return;
    // Also after a pairing or unpairing, whose own list may have been
    // older news than this.
    Presence now = presence_of(app->node());
    if (now != last) app->emit(peers_event(app->node()));
    last = now;
    if (app->ops.window_shown && app->ops.window_shown()) probe_absent(*app, *probes, probes, now);
  }
}

}  // namespace

void spawn_presence_watch(std::shared_ptr<App> app) {
  auto executor = app->node().executor();
  Presence start = presence_of(app->node());
  spawn_task(executor, "watch presence", watch(app, std::move(start)));
}

}  // namespace tavro
