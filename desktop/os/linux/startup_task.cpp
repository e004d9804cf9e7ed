/*
 * Refuses every startup task call with one fixed message, whatever the task id, so callers get an
 * error rather than a state.
 */
#include "desktop/os/startup_task.hpp"

namespace tavro::os {
namespace {
constexpr const char* no_tasks = "startup tasks exist only for packaged Windows programs";
}

Result<StartupTaskState> startup_task_state(const std::string&) { return fail(no_tasks); }
Result<StartupTaskState> startup_task_request_enable(const std::string&) { return fail(no_tasks); }
Result<void> startup_task_disable(const std::string&) { return fail(no_tasks); }

}  // namespace tavro::os
