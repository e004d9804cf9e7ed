#pragma once

// Toasts of a packaged program (one with package identity).

#include <string>

#include "core/base/error.hpp"

namespace tavro::os {

// Shows the toast document `xml` through the package's own notifier,
// synchronously; fails with the system's reason. Only Windows has them.
Result<void> show_packaged_toast(const std::string& xml);

}  // namespace tavro::os
