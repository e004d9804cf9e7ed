#pragma once

// The texts of the system notifications, in English and Turkish, and which
// of the two a notification speaks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class Language { english, turkish };

// The language named by a tag or locale: "tr", "tr-TR", "tr_TR.UTF-8" and
// "TR" are Turkish, "en_US" and "en" English, any other language English
// too (the program has no third); none for "", "C" and "POSIX", which name
// no language at all.
std::optional<Language> language_of(std::string_view tag_or_locale);

// The page's language when it has said one, else the system's, else
// English.
Language notice_language(std::optional<Language> page, std::string_view system_locale);

// `english` in `language`, its "{0}", "{1}", ... replaced by `args`. The
// key is the English text; one without a Turkish entry stays English.
std::string notice_text(Language language, std::string_view english, const std::vector<std::string>& args = {});

}  // namespace tavro
