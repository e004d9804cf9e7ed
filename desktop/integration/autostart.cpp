/*
 * Reads and switches starting with the system through a table of functions, so the decisions stay
 * apart from the system calls. Each query or switch first asks for package identity: without it
 * the facility's functions are used, with it those of the startup task. system_autostart_ops fills
 * the table for the running program.
 */
#include "desktop/integration/autostart.hpp"

#include "desktop/os/autostart.hpp"
#include "desktop/os/known_folders.hpp"
#include "desktop/os/package_identity.hpp"

namespace tavro {
namespace {

bool counts_as_on(os::StartupTaskState state) {
  switch (state) {
    case os::StartupTaskState::Enabled:
    case os::StartupTaskState::EnabledByPolicy:
      return true;
    case os::StartupTaskState::Disabled:
    case os::StartupTaskState::DisabledByUser:
    case os::StartupTaskState::DisabledByPolicy:
      return false;
  }
  // Reached only by a value not listed above, which reads as off.
  return false;
}

}  // namespace

AutostartOps system_autostart_ops() {
  AutostartOps ops;
  ops.has_package_identity = os::has_package_identity;
  ops.enable = []() -> Result<void> {
    auto program = os::running_program();
    if (!program) return fail("cannot tell where the running program is");
    return os::enable_autostart(*program);
  };
  ops.disable = os::disable_autostart;
  ops.is_enabled = os::autostart_is_enabled;
  ops.task_state = [] { return os::startup_task_state(startup_task_id); };
  ops.task_request_enable = [] { return os::startup_task_request_enable(startup_task_id); };
  ops.task_disable = [] { return os::startup_task_disable(startup_task_id); };
  return ops;
}

bool autostart_enabled(const AutostartOps& ops) {
  if (!ops.has_package_identity()) {
    auto on = ops.is_enabled();
    return on && *on;
  }
  auto state = ops.task_state();
  return state && counts_as_on(*state);
}

Result<bool> set_autostart(const AutostartOps& ops, bool enabled) {
  if (!ops.has_package_identity()) {
    auto changed = enabled ? ops.enable() : ops.disable();
    if (!changed) return fail(changed.error().text());
    // The state is read back after the change. If only that reading fails, the change itself has
    // succeeded, so the requested value is returned.
    auto now = ops.is_enabled();
    return now ? *now : enabled;
  }
  if (!enabled) {
    if (auto off = ops.task_disable(); !off) return fail(off.error().text());
    return false;
  }
  auto state = ops.task_request_enable();
  if (!state) return fail(state.error().text());
  // Only this state becomes an error. DisabledByPolicy, for example, is returned as a successful
  // false.
  if (*state == os::StartupTaskState::DisabledByUser) return fail(disabled_by_user_message);
  return counts_as_on(*state);
}

}  // namespace tavro
