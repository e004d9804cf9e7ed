#pragma once

// Two offers of the same file from the same sender at the same time map to
// one partial file. Without a lock their bytes would interleave and both
// copies fail their checksum; with it the second waits until the first has
// finished (stored, failed or cancelled) and then resumes from or restarts
// the partial file as any later offer would.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "core/async/keyed_turns.hpp"

namespace tavro {

// One per file receiver, shared by all its receives: one turn per partial
// file. Waiters keep their io_context's work counted, so it must not be
// destroyed before the waits end; the receiver's node stops receives before
// the context.
using PartialFileLocks = KeyedTurns<std::filesystem::path>;
std::shared_ptr<PartialFileLocks> make_partial_file_locks();

// Holds one partial file's lock until destroyed, moved from or released;
// releasing wakes the longest waiter. Default-constructed it holds nothing.
using PartialFileLock = KeyedTurn<std::filesystem::path>;

// Waits, without blocking a thread, until the lock of `partial_path` is free
// and takes it. Waiters are served first come, first served. Never fails;
// the wait cannot be cancelled, it ends when the holder finishes.
asio::awaitable<PartialFileLock> lock_partial_file(std::shared_ptr<PartialFileLocks> locks,
                                                   std::filesystem::path partial_path);

}  // namespace tavro
