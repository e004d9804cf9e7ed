/*
 * Always fails with an explanatory error and shows nothing; the argument is ignored.
 */
#include "desktop/os/packaged_toast.hpp"

namespace tavro::os {

Result<void> show_packaged_toast(const std::string&) { return fail("packaged notifications exist only on Windows"); }

}  // namespace tavro::os
