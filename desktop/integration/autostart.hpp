#pragma once

// Starting with the system: the start-with-the-system facility for a plain
// program, the startup task "TavroStartup" for a packaged one.

#include <functional>

#include "core/base/error.hpp"
#include "desktop/os/startup_task.hpp"

namespace tavro {

inline constexpr const char* startup_task_id = "TavroStartup";
inline constexpr const char* disabled_by_user_message = "Turn Tavro back on in Task Manager \u203a Startup apps.";

struct AutostartOps {
  std::function<bool()> has_package_identity;
  // The facility (no package identity).
  std::function<Result<void>()> enable;
  std::function<Result<void>()> disable;
  std::function<Result<bool>()> is_enabled;
  // The startup task (package identity); each gets the task first.
  std::function<Result<os::StartupTaskState>()> task_state;
  std::function<Result<os::StartupTaskState>()> task_request_enable;
  std::function<Result<void>()> task_disable;
};

// The operating system's own operations, for the running program.
AutostartOps system_autostart_ops();

// Whether the program starts with the system; any error reads as false.
bool autostart_enabled(const AutostartOps& ops);
// Switches it and returns the state now in force. Fails with the facility's
// or the system's error text, or, when the user switched the packaged
// program's task off, with the message asking to turn it back on there.
Result<bool> set_autostart(const AutostartOps& ops, bool enabled);

}  // namespace tavro
