#include "core/transfer/partial_file_lock.hpp"

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace tavro {

namespace {

// Completes once the caller holds the lock. The completion always runs on
// the waiter's own executor through post, never inside the releaser's call,
// and keeps that executor's work counted while it waits.
template <class CompletionToken>
auto async_acquire(PartialFileLocks& locks, const std::filesystem::path& path, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void()>(
      [&locks, path](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto resume = [handler = std::move(handler), work]() mutable { asio::post(work, std::move(handler)); };
        std::unique_lock guard(locks.mutex);
        auto [entry, free] = locks.held.try_emplace(path);
        if (!free) {
          entry->second.push_back(std::move(resume));
          return;
        }
        guard.unlock();
        resume();
      },
      token);
}

}  // namespace

PartialFileLock& PartialFileLock::operator=(PartialFileLock&& other) noexcept {
  if (this != &other) {
    release();
    locks = std::move(other.locks);
    path = std::move(other.path);
  }
  return *this;
}

PartialFileLock::~PartialFileLock() { release(); }

void PartialFileLock::release() {
  if (!locks) return;
  std::move_only_function<void()> next;
  {
    std::lock_guard guard(locks->mutex);
    auto entry = locks->held.find(path);
    if (entry->second.empty()) {
      locks->held.erase(entry);
    } else {
      next = std::move(entry->second.front());
      entry->second.pop_front();
    }
  }
  locks.reset();
  if (next) next();
}

asio::awaitable<PartialFileLock> lock_partial_file(std::shared_ptr<PartialFileLocks> locks,
                                                   std::filesystem::path partial_path) {
  co_await async_acquire(*locks, partial_path, asio::use_awaitable);
  co_return PartialFileLock(std::move(locks), std::move(partial_path));
}

}  // namespace tavro
