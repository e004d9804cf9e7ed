#include "desktop/os/system_language.hpp"

#include <cstdlib>

namespace tavro::os {

// The order in which the C library picks the locale of messages.
std::string system_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace tavro::os
