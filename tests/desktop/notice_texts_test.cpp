#include "desktop/integration/notice_texts.hpp"

#include <gtest/gtest.h>

namespace tavro::test {
namespace {

TEST(NoticeTexts, ALocaleOrTagNamesItsLanguageByWhatComesBeforeTheTerritory) {
  const struct {
    const char* given;
    std::optional<Language> language;
  } cases[] = {
      {"tr_TR.UTF-8", Language::turkish},
      {"tr", Language::turkish},
      {"tr-TR", Language::turkish},
      {"TR_tr", Language::turkish},
      {"tr_TR@euro", Language::turkish},
      {"tr.UTF-8", Language::turkish},
      {"en_US", Language::english},
      {"en", Language::english},
      {"en-GB", Language::english},
      {"de_DE.UTF-8", Language::english},
      {"trk", Language::english},
      {"x-unknown", Language::english},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_of(c.given), c.language) << c.given;
}

TEST(NoticeTexts, ThePagesLanguageComesFirstThenTheSystemsThenEnglish) {
  const struct {
    std::optional<Language> page;
    const char* system;
    Language chosen;
  } cases[] = {
      {Language::turkish, "en_US.UTF-8", Language::turkish},
      {Language::english, "tr_TR.UTF-8", Language::english},
      {std::nullopt, "tr_TR.UTF-8", Language::turkish},
      {std::nullopt, "tr-TR", Language::turkish},
      {std::nullopt, "en_US", Language::english},
      {std::nullopt, "C", Language::english},
      {std::nullopt, "", Language::english},
      {std::nullopt, "ja_JP.UTF-8", Language::english},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_language(c.page, c.system), c.chosen) << c.system;
}

TEST(NoticeTexts, EachNoticeInBothLanguagesWithItsArgumentsAsGiven) {
  const struct {
    Language language;
    const char* english;
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {Language::english, "Saved {0}", {"a&b.txt"}, "Saved a&b.txt"},
      {Language::turkish, "Saved {0}", {"a&b.txt"}, "a&b.txt kaydedildi"},
      {Language::turkish, "Saved {0}", {"{0} {1}.txt"}, "{0} {1}.txt kaydedildi"},
      {Language::english,
       "Not enough space for {0} ({1} needed, {2} free)",
       {"m.mkv", "4.2 GB", "1.5 MB"},
       "Not enough space for m.mkv (4.2 GB needed, 1.5 MB free)"},
      {Language::turkish,
       "Not enough space for {0} ({1} needed, {2} free)",
       {"m.mkv", "4.2 GB", "1.5 MB"},
       "m.mkv için yeterli yer yok (4.2 GB gerekli, 1.5 MB boş)"},
      {Language::turkish, "Not delivered within 7 days: {0}", {"notes.txt"}, "7 gün içinde ulaşmadı: notes.txt"},
      {Language::turkish, "Open", {}, "Aç"},
      {Language::english, "Open", {}, "Open"},
      // A text without an entry stays English; a missing argument stays
      // its placeholder.
      {Language::turkish, "Nothing like this {0}", {}, "Nothing like this {0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_text(c.language, c.english, c.args), c.text) << c.english;
}

}  // namespace
}  // namespace tavro::test
