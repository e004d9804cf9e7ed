#include "desktop/integration/tray_texts.hpp"

#include <gtest/gtest.h>

namespace tavro::test {
namespace {

// The menu speaks the language notifications do: the page's once it has
// said one, else the system's, else English.
TEST(TrayTexts, TheMenuSpeaksThePagesLanguageElseTheSystemsElseEnglish) {
  const TrayMenuTexts english{"Show", "Pair a device…", "Quit"};
  const TrayMenuTexts turkish{"Göster", "Bir cihaz eşleştir…", "Çık"};
  const struct {
    std::optional<Language> page;
    const char* system;
    TrayMenuTexts texts;
  } cases[] = {
      {std::nullopt, "C", english},
      {std::nullopt, "", english},
      {std::nullopt, "tr_TR.UTF-8", turkish},
      {std::nullopt, "de_DE.UTF-8", english},
      {Language::turkish, "en_US.UTF-8", turkish},
      {Language::english, "tr_TR.UTF-8", english},
  };
  for (const auto& c : cases) {
    const auto texts = tray_menu_texts(notice_language(c.page, c.system));
    EXPECT_EQ(texts.show, c.texts.show) << c.system;
    EXPECT_EQ(texts.pair, c.texts.pair) << c.system;
    EXPECT_EQ(texts.quit, c.texts.quit) << c.system;
  }
}

}  // namespace
}  // namespace tavro::test
