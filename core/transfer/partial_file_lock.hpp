#pragma once

// Two offers of the same file from the same sender at the same time map to
// one partial file. Without a lock their bytes would interleave and both
// copies fail their checksum; with it the second waits until the first has
// finished (stored, failed or cancelled) and then resumes from or restarts
// the partial file as any later offer would.

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

namespace tavro {

// One per node, shared by all its receives. The mutex is held only to look
// up or update the table, never while a holder works. Waiters keep their
// io_context's work counted, so it must not be destroyed before the waits
// end; the node owns both and stops receives before the context.
struct PartialFileLocks {
  std::mutex mutex;
  // A path is present while someone holds its lock; its value are the
  // waiters' resumptions in arrival order.
  std::map<std::filesystem::path, std::deque<std::move_only_function<void()>>> held;
};

// Holds one partial file's lock until destroyed (or moved from); releasing
// wakes the longest waiter. Default-constructed it holds nothing.
struct PartialFileLock {
  std::shared_ptr<PartialFileLocks> locks;
  std::filesystem::path path;

  PartialFileLock() = default;
  PartialFileLock(std::shared_ptr<PartialFileLocks> locks, std::filesystem::path path)
      : locks(std::move(locks)), path(std::move(path)) {}
  PartialFileLock(PartialFileLock&& other) noexcept = default;
  PartialFileLock& operator=(PartialFileLock&& other) noexcept;
  PartialFileLock(const PartialFileLock&) = delete;
  PartialFileLock& operator=(const PartialFileLock&) = delete;
  ~PartialFileLock();

  void release();
};

// Waits, without blocking a thread, until the lock of `partial_path` is free
// and takes it. Waiters are served first come, first served. Never fails;
// the wait cannot be cancelled, it ends when the holder finishes.
asio::awaitable<PartialFileLock> lock_partial_file(std::shared_ptr<PartialFileLocks> locks,
                                                   std::filesystem::path partial_path);

}  // namespace tavro
