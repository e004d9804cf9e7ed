#pragma once

// The packaged program's startup task (Windows "TavroStartup").

#include <cstdint>
#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

enum class StartupTaskState : std::uint8_t {
  Disabled = 0,
  DisabledByUser = 1,
  Enabled = 2,
  DisabledByPolicy = 3,
  EnabledByPolicy = 4,
};

// Each call gets the task by id, waits for the operating system, and fails
// with the system's error text. Linux has no startup tasks: every call fails.
Result<StartupTaskState> startup_task_state(const std::string& task_id);
Result<StartupTaskState> startup_task_request_enable(const std::string& task_id);
Result<void> startup_task_disable(const std::string& task_id);

}  // namespace tavro::os
