#include "core/async/spawn.hpp"

#include <spdlog/spdlog.h>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <system_error>
#include <utility>

namespace tavro {

asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(executor);
}

namespace {

// Logs a task that ended by an exception, by its name.
void report_task_end(const std::string& name, const std::exception_ptr& escaped) {
  if (!escaped) return;
  try {
    std::rethrow_exception(escaped);
  } catch (const std::system_error& e) {
    // A wait cut short by the runtime stopping is how a task ends at exit.
    if (e.code() == asio::error::operation_aborted)
      spdlog::debug("task {} stopped: {}", name, e.what());
    else
      spdlog::error("task {} ended by an exception: {}", name, e.what());
  } catch (const std::exception& e) {
    spdlog::error("task {} ended by an exception: {}", name, e.what());
  } catch (...) {
    spdlog::error("task {} ended by an exception of unknown type", name);
  }
}

}  // namespace

void spawn_task(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task) {
  asio::co_spawn(task_strand(executor), std::move(task),
                 [name = std::move(name)](const std::exception_ptr& escaped) { report_task_end(name, escaped); });
}

}  // namespace tavro
