#include "core/transfer/partial_sweeps.hpp"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/blocking.hpp"
#include "core/async/spawn.hpp"
#include "core/files/partial_sweep.hpp"

namespace tavro {

namespace {

void log_removed(const std::vector<RemovedPartial>& removed) {
  for (const auto& r : removed) spdlog::warn("removed partial file {} ({} bytes): {}", r.path.string(), r.size, r.why);
}

asio::awaitable<void> sweep_daily(std::weak_ptr<Node> weak, std::chrono::hours every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    auto node = weak.lock();
    if (!node) co_return;
    const auto folder = node->receive_folder();
    auto sweep = [folder, first] {
      auto removed = sweep_partial_files(folder, std::filesystem::file_time_type::clock::now(), first);
      if (first) {
        std::error_code ec;
        const auto temp = std::filesystem::temp_directory_path(ec);
        if (!ec)
          for (const auto& old : sweep_old_folder_archives(temp))
            spdlog::warn("removed {}, a folder archive an earlier version left", old.string());
      }
      return removed;
    };
    log_removed(co_await run_blocking(node->blocking_pool(), std::move(sweep)));
    node.reset();
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void start_partial_sweeps(const std::shared_ptr<Node>& node, std::chrono::hours every) {
  spawn_task(node->executor(), "sweep partial files", sweep_daily(node, every));
}

}  // namespace tavro
