#include "desktop/os/startup_task.hpp"

namespace tavro::os {
namespace {
// The startup task is a Windows Runtime class, reachable only with package
// identity; this build is the plain program, which uses the Run list.
constexpr const char* no_tasks = "startup tasks exist only for the packaged Tavro";
}  // namespace

Result<StartupTaskState> startup_task_state(const std::string&) { return fail(no_tasks); }
Result<StartupTaskState> startup_task_request_enable(const std::string&) { return fail(no_tasks); }
Result<void> startup_task_disable(const std::string&) { return fail(no_tasks); }

}  // namespace tavro::os
