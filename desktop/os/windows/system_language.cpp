#include "desktop/os/system_language.hpp"

#include <windows.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {

// The user's display language, which may differ from the regional format.
std::string system_language() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) == 0)
    return "";
  return utf8_from_wide(name);
}

}  // namespace tavro::os
