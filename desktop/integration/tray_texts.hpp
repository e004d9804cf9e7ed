#pragma once

// The texts of the tray icon's menu, in English and Turkish.

#include <string>

#include "desktop/integration/notice_texts.hpp"

namespace tavro {

struct TrayMenuTexts {
  std::string show;
  std::string pair;
  std::string quit;
  bool operator==(const TrayMenuTexts&) const = default;
};

// The menu's texts in `language`; Turkish in the page's own words ("Pair a
// device" is "Bir cihaz eşleştir" there, "Quit" "Çık").
TrayMenuTexts tray_menu_texts(Language language);

}  // namespace tavro
