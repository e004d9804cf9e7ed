#pragma once

// Runs blocking work on a thread pool and resumes the awaiting coroutine on
// its own executor.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

namespace tavro {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  // The result travels in an optional: co_spawn needs a default value.
  auto task = [](F f) -> asio::awaitable<std::optional<R>> { co_return f(); };
  std::optional<R> result = co_await asio::co_spawn(pool, task(std::move(work)), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tavro
