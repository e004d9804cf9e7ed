#include "desktop/integration/tray_texts.hpp"

namespace tavro {

TrayMenuTexts tray_menu_texts(Language language) {
  if (language == Language::turkish) return {"Göster", "Bir cihaz eşleştir…", "Çık"};
  return {"Show", "Pair a device…", "Quit"};
}

}  // namespace tavro
