#include "core/transfer/partial_sweeps.hpp"
#include "core/base/path_text.hpp"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/post.hpp>

#include "core/async/spawn.hpp"
#include "core/files/partial_sweep.hpp"

namespace tavro {

namespace {

void log_removed(const std::vector<RemovedPartial>& removed) {
  for (const auto& r : removed)
    spdlog::warn("removed partial file {} ({} bytes): {}", utf8_from_path(r.path), r.size, r.why);
}

// Sweeps on the blocking workers; the work holds a path only, never the
// node, so the node ends when its owner lets it go.
void sweep_once(Node& node, bool first) {
  asio::post(node.blocking_pool(), [folder = node.receive_folder(), first] {
    log_removed(sweep_partial_files(folder, std::filesystem::file_time_type::clock::now(), first));
    if (!first) return;
    std::error_code ec;
    const auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    for (const auto& old : sweep_old_folder_archives(temp))
      spdlog::warn("removed {}, a folder archive an earlier version left", utf8_from_path(old));
  });
}

asio::awaitable<void> sweep_daily(std::weak_ptr<Node> weak, std::chrono::hours every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
    auto node = weak.lock();
    if (!node) co_return;
    sweep_once(*node, false);
  }
}

}  // namespace

void start_partial_sweeps(const std::shared_ptr<Node>& node, std::chrono::hours every) {
  sweep_once(*node, true);
  spawn_task(node->executor(), "sweep partial files", sweep_daily(node, every));
}

}  // namespace tavro
