#pragma once
// Running one coroutine to its end on the calling thread, for tests and
// benchmarks that drive asio code step by step.

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tavro::test {

// Runs the task `start` makes (given the executor) on an io_context of the
// calling thread; answers what the task returns.
template <class Start>
auto run_here(Start start) {
  asio::io_context io;
  auto result = asio::co_spawn(io, start(io.get_executor()), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tavro::test
