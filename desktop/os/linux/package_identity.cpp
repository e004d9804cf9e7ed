/*
 * Answers no in every case, as Linux programs carry no Windows package identity.
 */
#include "desktop/os/package_identity.hpp"

namespace tavro::os {

bool has_package_identity() { return false; }

}  // namespace tavro::os
