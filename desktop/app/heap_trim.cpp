#include "desktop/app/heap_trim.hpp"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/spawn.hpp"
#include "desktop/app/shell_state.hpp"
#include "desktop/os/free_heap.hpp"

namespace tavro {

bool TrimPolicy::look(std::uint64_t activity, std::size_t running_transfers) {
  const bool quiet = activity == last_seen && running_transfers == 0;
  last_seen = activity;
  if (!quiet || activity == trimmed_at) return false;
  trimmed_at = activity;
  return true;
}

namespace {

asio::awaitable<void> trim_loop(std::weak_ptr<App> weak) {
  TrimPolicy policy;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(heap_trim_interval);
    co_await tick.async_wait(asio::use_awaitable);
    auto app = weak.lock();
    if (!app || app->node().is_closing()) co_return;
    if (policy.look(app->node().activity(), app->node().running_transfers())) {
      spdlog::debug("quiet after traffic: returning free heap memory");
      os::return_free_heap();
    }
  }
}

}  // namespace

void spawn_heap_trimmer(std::shared_ptr<App> app) {
  auto executor = app->node().executor();
  spawn_task(executor, "return free heap memory", trim_loop(app));
}

}  // namespace tavro
