#include "desktop/integration/notice_texts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tavro {
namespace {

// In the page's own words: "Sent to {0}" is "{0} cihazına gönderildi" there.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> turkish = {{
    {"Saved {0}", "{0} kaydedildi"},
    {"Not enough space for {0} ({1} needed, {2} free)", "{0} için yeterli yer yok ({1} gerekli, {2} boş)"},
    {"Not delivered within 7 days: {0}", "7 gün içinde ulaşmadı: {0}"},
    {"Open", "Aç"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::optional<Language> language_of(std::string_view tag_or_locale) {
  // The language is what comes before the territory, the code set and the
  // modifier: "tr" of "tr_TR.UTF-8@euro", "tr" of "tr-TR".
  const std::string language = lower(tag_or_locale.substr(0, tag_or_locale.find_first_of("_-.@")));
  if (language.empty() || language == "c" || language == "posix") return std::nullopt;
  return language == "tr" ? Language::turkish : Language::english;
}

Language notice_language(std::optional<Language> page, std::string_view system_locale) {
  if (page) return *page;
  return language_of(system_locale).value_or(Language::english);
}

std::string notice_text(Language language, std::string_view english, const std::vector<std::string>& args) {
  std::string_view text = english;
  if (language == Language::turkish) {
    auto entry = std::find_if(turkish.begin(), turkish.end(), [&](const auto& e) { return e.first == english; });
    if (entry != turkish.end()) text = entry->second;
  }
  // Arguments are put in as they are: a file name holding "{1}" stays so.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        text[i + 2] == '}') {
      const auto index = static_cast<std::size_t>(text[i + 1] - '0');
      if (index < args.size()) {
        out += args[index];
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace tavro
