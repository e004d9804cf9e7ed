#include "cli/reference.hpp"

#include <fmt/format.h>

#include <vector>

namespace tavro::cli {
namespace {

constexpr std::size_t help_width = 79;
constexpr std::string_view general_synopsis = "[--data-dir DIR] COMMAND [ARGS...]";
constexpr std::string_view about =
    "tavro-cli drives the running Tavro program through its control channel, as the program's own page does: "
    "pairing, listing devices, sending texts, files and folders, reading the inbox. Only probe talks to a device "
    "itself.";

std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find("\n\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return out;
}

// `text` broken into lines of at most help_width, each after `indent`; the
// first line after `first` instead when given.
std::string wrapped(std::string_view text, std::string_view indent, std::string_view first = {}) {
  std::string out;
  std::string line(first.empty() ? indent : first);
  std::size_t words_on_line = 0;
  while (!text.empty()) {
    auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (word.empty()) continue;
    if (words_on_line > 0 && line.size() + 1 + word.size() > help_width) {
      out += line + "\n";
      line = std::string(indent);
      words_on_line = 0;
    }
    if (words_on_line > 0) line += ' ';
    line += word;
    ++words_on_line;
  }
  return out + line + "\n";
}

// "  NAME        meaning" lines, the meanings in one column.
std::string term_list(std::span<const Term> terms, std::size_t column) {
  std::string out;
  for (const auto& term : terms) {
    std::string head = fmt::format("  {}", term.name);
    if (head.size() + 2 > column) {
      out += head + "\n";
      out += wrapped(term.meaning, std::string(column, ' '));
    } else {
      head.resize(column, ' ');
      out += wrapped(term.meaning, std::string(column, ' '), head);
    }
  }
  return out;
}

std::string invocation(const CommandDoc& command) {
  return command.synopsis.empty() ? std::string(command.name) : fmt::format("{} {}", command.name, command.synopsis);
}

// A summary as a sentence of its own: capital first, full stop last.
std::string sentence(std::string_view summary) {
  std::string out(summary);
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z')
    out.front() = static_cast<char>(out.front() - 'a' + 'A');
  return out + ".";
}

std::string markdown_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '_' || c == '<' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_terms(std::span<const Term> terms) {
  std::string out;
  for (const auto& term : terms) out += fmt::format("- `{}`: {}\n", term.name, markdown_text(term.meaning));
  return out;
}

std::string markdown_table(std::string_view left, std::string_view right, std::span<const Term> terms) {
  std::string out = fmt::format("| {} | {} |\n|---|---|\n", left, right);
  for (const auto& term : terms) out += fmt::format("| `{}` | {} |\n", term.name, markdown_text(term.meaning));
  return out;
}

// Text for troff: backslashes and hyphens escaped, no line taken for a
// request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string roff_terms(std::span<const Term> terms) {
  std::string out;
  for (const auto& term : terms) out += fmt::format(".TP\n.B {}\n{}\n", roff(term.name), roff(term.meaning));
  return out;
}

}  // namespace

std::string usage_line(const CommandDoc& command) { return fmt::format("usage: tavro-cli {}", invocation(command)); }

std::string overview_help() {
  std::string out = fmt::format("usage: tavro-cli {}\n\n", general_synopsis);
  out += wrapped(about, "");
  out += "\nCommands:\n";
  for (const auto& command : command_table()) {
    out += fmt::format("  {}\n", invocation(command));
    out += wrapped(command.summary, "      ");
  }
  out += "\nOptions:\n" + term_list(global_options(), 18);
  out += "\n" + wrapped(peer_rules(), "");
  out += "\nExit codes:\n" + term_list(exit_codes(), 8);
  out += "\nRun \"tavro-cli COMMAND --help\" for a command's details.\n";
  return out;
}

std::string command_help(const CommandDoc& command) {
  std::string out = usage_line(command) + "\n\n";
  out += wrapped(command.summary, "");
  if (!command.options.empty()) out += "\nOptions:\n" + term_list(command.options, 22);
  for (auto paragraph : paragraphs(command.details)) out += "\n" + wrapped(paragraph, "");
  if (!command.json_keys.empty())
    out += "\nWith --json: " + std::string(command.json_intro) + "\n" + term_list(command.json_keys, 12);
  if (command.synopsis.find("PEER") != std::string_view::npos) out += "\n" + wrapped(peer_rules(), "");
  return out;
}

std::string markdown_reference() {
  std::string out =
      "# tavro-cli reference\n\n"
      "<!-- Made from cli/command_table.cpp by tavro-cli-reference; a test keeps this file equal to it. -->\n\n";
  out += fmt::format("    tavro-cli {}\n    tavro-cli COMMAND --help\n    tavro-cli --version\n\n", general_synopsis);
  out += markdown_text(about) + "\n\n## Options\n\n" + markdown_terms(global_options());
  out += "\n## Devices\n\n" + markdown_text(peer_rules()) + "\n\n## Commands\n";
  for (const auto& command : command_table()) {
    out += fmt::format("\n### {}\n\n    tavro-cli {}\n\n{}\n", command.name, invocation(command),
                       markdown_text(sentence(command.summary)));
    if (!command.options.empty()) out += "\n" + markdown_terms(command.options);
    for (auto paragraph : paragraphs(command.details)) out += "\n" + markdown_text(paragraph) + "\n";
    if (!command.json_keys.empty())
      out += "\nWith `--json`: " + markdown_text(command.json_intro) + "\n\n" + markdown_terms(command.json_keys);
  }
  out += "\n## Exit codes\n\n" + markdown_table("Code", "Meaning", exit_codes());
  out +=
      "\n## Errors\n\nThe texts a script may rely on (on standard error, after \"tavro-cli: \"; exit 1 unless "
      "said):\n\n" +
      markdown_table("Text", "Meaning", error_texts());
  out += "\n## Environment\n\n" + markdown_terms(environment());
  return out;
}

std::string man_page(std::string_view version) {
  std::string out = fmt::format(".TH TAVRO\\-CLI 1 \"\" \"tavro {}\" \"User Commands\"\n", roff(version));
  out += ".SH NAME\ntavro\\-cli \\- drive the Tavro program from the command line\n";
  out += fmt::format(
      ".SH SYNOPSIS\n.B tavro\\-cli\n{}\n.br\n.B tavro\\-cli\nCOMMAND \\-\\-help\n.br\n"
      ".B tavro\\-cli\n\\-\\-version\n",
      roff(general_synopsis));
  out += ".SH DESCRIPTION\n" + roff(about) + "\n";
  out += ".SH OPTIONS\n" + roff_terms(global_options());
  out += ".SH DEVICES\n" + roff(peer_rules()) + "\n";
  out += ".SH COMMANDS\n";
  for (const auto& command : command_table()) {
    out += fmt::format(".SS {}\n.B tavro\\-cli {}\n.PP\n{}\n", roff(command.name), roff(invocation(command)),
                       roff(sentence(command.summary)));
    if (!command.options.empty()) out += ".RS\n" + roff_terms(command.options) + ".RE\n";
    for (auto paragraph : paragraphs(command.details)) out += ".PP\n" + roff(paragraph) + "\n";
    if (!command.json_keys.empty())
      out += ".PP\nWith \\-\\-json: " + roff(command.json_intro) + "\n.RS\n" + roff_terms(command.json_keys) + ".RE\n";
  }
  out += ".SH EXIT STATUS\n" + roff_terms(exit_codes());
  out +=
      ".SH DIAGNOSTICS\nThe texts a script may rely on (on standard error, after \"tavro\\-cli: \"; exit 1 unless "
      "said):\n" +
      roff_terms(error_texts());
  out += ".SH ENVIRONMENT\n" + roff_terms(environment());
  return out;
}

}  // namespace tavro::cli
