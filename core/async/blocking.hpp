#pragma once

// Runs blocking work on a thread pool and resumes the awaiting coroutine on
// its own executor.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tavro {

// The work is handed over as a plain function, never as a coroutine of the
// pool's: a coroutine there would share the caller's cancellation state, and
// a caller cancelled from its own strand would then touch that state while a
// pool thread does. Blocking work cannot be interrupted anyway: a caller
// cancelled meanwhile resumes once the work is done.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  // Behind a pointer: g++ 12 moves coroutine parameters bitwise, which breaks
  // captures that point into themselves (short strings in paths).
  auto job = std::make_shared<F>(std::move(work));
  auto init = [&pool, job](auto handler) {
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [job, handler = std::move(handler), caller = std::move(caller)]() mutable {
      std::optional<R> result;
      std::exception_ptr escaped;
      try {
        result.emplace((*job)());
      } catch (...) {
        escaped = std::current_exception();
      }
      auto ex = caller.get_executor();
      asio::post(ex, [handler = std::move(handler), escaped, result = std::move(result),
                      caller = std::move(caller)]() mutable { std::move(handler)(escaped, std::move(result)); });
    });
  };
  std::optional<R> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
          std::move(init), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace tavro
