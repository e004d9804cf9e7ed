// UTF-8 text to paths and back, and environment variables as UTF-8: on
// Windows (under wine here) the narrow forms would go through the ANSI code
// page, which cannot hold these names.

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/environment.hpp"
#include "core/base/path_text.hpp"

namespace tavro {
namespace {

TEST(PathText, NamesOutsideAsciiGoBothWaysUnchanged) {
  struct Case {
    std::string text;
    std::filesystem::path::string_type native;
  };
#ifdef _WIN32
#define NATIVE(text) L##text
#else
#define NATIVE(text) text
#endif
  const Case cases[] = {
      {"na\u00efve \u65e5\u672c.txt", NATIVE("na\u00efve \u65e5\u672c.txt")},
      {"Ordner \u00fc", NATIVE("Ordner \u00fc")},
      {"Jos\u00e9/\u674e", NATIVE("Jos\u00e9/\u674e")},
      {"plain.txt", NATIVE("plain.txt")},
  };
#undef NATIVE
  for (const auto& c : cases) {
    const auto path = path_from_utf8(c.text);
    EXPECT_TRUE(path.native() == c.native) << c.text;
    EXPECT_EQ(utf8_from_path(path), c.text);
  }
  EXPECT_EQ(utf8_from_path(path_from_utf8("Jos\u00e9/\u674e").filename()), "\u674e");
}

TEST(EnvironmentText, ValuesOutsideAsciiArriveAsUtf8) {
  const std::string value = "C:\\Users\\Jos\u00e9 \u674e\\data";
#ifdef _WIN32
  ASSERT_EQ(_wputenv_s(L"TAVRO_TEST_FOLDER", L"C:\\Users\\Jos\u00e9 \u674e\\data"), 0);
#else
  ASSERT_EQ(::setenv("TAVRO_TEST_FOLDER", value.c_str(), 1), 0);
#endif
  EXPECT_EQ(environment_text("TAVRO_TEST_FOLDER"), value);
  EXPECT_EQ(environment_text("TAVRO_TEST_NOT_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
}  // namespace tavro
