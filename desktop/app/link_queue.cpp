#include "desktop/app/link_queue.hpp"

#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

namespace tavro {

void LinkQueue::refill(Clock::time_point now) {
  const double earned = std::chrono::duration<double>(now - refilled) / limits.spacing;
  tokens = std::min(static_cast<double>(limits.burst), tokens + earned);
  refilled = now;
}

bool LinkQueue::offer(std::string url, OpenLink open) {
  {
    std::lock_guard guard(lock);
    refill(Clock::now());
    if (waiting.empty() && tokens >= 1.0) {
      tokens -= 1.0;
    } else if (waiting.size() < limits.queued) {
      waiting.push_back({std::move(url), std::move(open)});
      if (!std::exchange(scheduled, true)) schedule_next();
      return true;
    } else {
      if (!std::exchange(told, true))
        spdlog::warn("links are arriving faster than they can be opened; further links are filed but not opened");
      return false;
    }
  }
  (void)open(url);
  return true;
}

// Arranges the oldest waiting link's turn: it opens once a token has
// built up, and the next turn is arranged while links are left. Called with
// the lock held; the timer's handler keeps the queue alive.
void LinkQueue::schedule_next() {
  auto timer = std::make_shared<asio::steady_timer>(exec);
  const double missing = std::max(0.0, 1.0 - tokens);
  timer->expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(limits.spacing * missing));
  timer->async_wait([self = shared_from_this(), timer](const asio::error_code& ec) {
    if (ec) return;
    Waiting next;
    {
      std::lock_guard guard(self->lock);
      self->refill(Clock::now());
      if (self->tokens < 1.0) {
        self->schedule_next();
        return;
      }
      self->tokens -= 1.0;
      next = std::move(self->waiting.front());
      self->waiting.pop_front();
      if (self->waiting.empty()) {
        self->scheduled = false;
        self->told = false;
      } else {
        self->schedule_next();
      }
    }
    (void)next.open(next.url);
  });
}

}  // namespace tavro
