#pragma once

// Starting background tasks. The runtime is a pool of threads, and asio's
// cancellation slots and signals are not safe to touch from two threads at
// once: the branches of a race (`||`, `&&`) are spawned on their parent's
// executor, and the winner cancels the loser from its own thread. So every
// task runs on a strand of its own over the pool; its races' branches
// inherit that strand and take turns, while different tasks still run in
// parallel. Nothing else starts a coroutine on the pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>

namespace tavro {

// A new strand over the pool beneath `executor` (a strand's own pool when
// `executor` is itself a task's strand, so a task spawned from within
// another does not queue behind it).
asio::any_io_executor task_strand(const asio::any_io_executor& executor);

// Starts `task` on a strand of its own. An exception that escapes it is
// logged with `name`; a task that reports its own failures returns void.
void spawn_task(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task);

}  // namespace tavro
