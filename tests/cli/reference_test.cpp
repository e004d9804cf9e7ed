#include "cli/reference.hpp"

#include <gtest/gtest.h>

namespace tavro::cli {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliReference, EveryCommandIsInTheHelpTheDocsAndTheManPage) {
  const std::string help = overview_help();
  const std::string markdown = markdown_reference();
  const std::string man = man_page("9.9.9");
  for (const auto& command : command_table()) {
    const std::string name(command.name);
    EXPECT_TRUE(contains(help, "\n  " + name)) << name;
    EXPECT_TRUE(contains(markdown, "\n### " + name + "\n")) << name;
    std::string man_name;
    for (char c : name) man_name += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(contains(man, "\n.SS " + man_name + "\n")) << name;
    EXPECT_TRUE(command_help(command).starts_with(usage_line(command) + "\n")) << name;
  }
  EXPECT_TRUE(contains(man, ".TH TAVRO\\-CLI 1 \"\" \"tavro 9.9.9\""));
}

TEST(CliReference, HelpLinesFitAnEightyColumnTerminal) {
  std::vector<std::string> texts{overview_help()};
  for (const auto& command : command_table()) texts.push_back(command_help(command));
  for (const auto& text : texts) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // A single word longer than the line (an id, a long option) may stick out.
      if (line.find(' ', line.find_first_not_of(' ')) != std::string::npos) {
        EXPECT_LE(line.size(), 79u) << line;
      }
      start = end + 1;
    }
  }
}

TEST(CliReference, ManPageTextCannotBeTakenForRequests) {
  const std::string man = man_page("1.0");
  // Every hyphen is escaped (so "--json" stays two hyphens), every backslash
  // written as \e; no text line starts with a dot or a quote.
  std::size_t start = 0;
  while (start < man.size()) {
    auto end = man.find('\n', start);
    const std::string line = man.substr(start, end - start);
    if (!line.starts_with(".")) {
      EXPECT_FALSE(line.starts_with("'")) << line;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '-') {
          EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << line;
        }
      }
    }
    start = end + 1;
  }
  EXPECT_TRUE(contains(man, "\\-\\-json"));
  EXPECT_TRUE(contains(man, "as \\e\\e, a line break as \\en"));
}

}  // namespace
}  // namespace tavro::cli
