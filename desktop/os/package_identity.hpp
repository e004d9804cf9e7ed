#pragma once

namespace tavro::os {

// Whether the process runs with package identity (an installed app package
// on Windows). Always false on Linux.
bool has_package_identity();

}  // namespace tavro::os
