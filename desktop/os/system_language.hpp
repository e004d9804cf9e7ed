#pragma once

// The language the user's system speaks to them in.

#include <string>

namespace tavro::os {

// The locale or language tag of the user's messages ("tr_TR.UTF-8" on
// Linux, "tr-TR" on Windows); "" when the system names none.
std::string system_language();

}  // namespace tavro::os
