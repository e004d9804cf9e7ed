#pragma once
// The worked examples of a markdown document, for the tests that hold a
// document to the code it describes.
//
// An example is a set of fenced blocks sharing one id:
//
//   ```json example=core.response.ok        the value, as JSON
//   ```hex example=core.response.ok         its bytes, in hex
//   ```hex example=core.record.x part=signed   a further part of it
//
// A part is named by its `part=` attribute, else by the block's language.
// A table is marked by a line "<!-- table=ID -->" before it. Blocks in hex
// carry pairs of hex digits, spaces and line breaks between them allowed,
// and "#" starts a comment to the end of the line.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::test {

struct DocExamples {
  // id -> part -> the block's text (its lines, each ending in "\n").
  std::map<std::string, std::map<std::string, std::string>> examples;
  // id -> the table's body rows -> their cells, trimmed.
  std::map<std::string, std::vector<std::vector<std::string>>> tables;
  // What breaks the rules above: an unterminated block, an unknown
  // attribute, a part given twice, a hex block that is no example.
  std::vector<std::string> problems;
};

namespace doc_detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline std::vector<std::string> table_cells(std::string_view row) {
  row = trim(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  std::vector<std::string> cells;
  for (;;) {
    auto bar = row.find('|');
    cells.emplace_back(trim(row.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    row.remove_prefix(bar + 1);
  }
  return cells;
}

}  // namespace doc_detail

inline DocExamples parse_doc_examples(std::string_view text) {
  using namespace doc_detail;
  DocExamples doc;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = trim(lines[i]);
    if (line.starts_with("<!-- table=") && line.ends_with("-->")) {
      auto id = std::string(trim(line.substr(11, line.size() - 11 - 3)));
      std::size_t row = i + 1;
      while (row < lines.size() && trim(lines[row]).empty()) ++row;
      std::vector<std::vector<std::string>> rows;
      // The header and its separator line first, then the body.
      for (std::size_t at = row; at < lines.size() && trim(lines[at]).starts_with('|'); ++at)
        if (at >= row + 2) rows.push_back(table_cells(lines[at]));
      if (rows.empty()) doc.problems.push_back("table " + id + " has no rows");
      if (!doc.tables.emplace(id, std::move(rows)).second) doc.problems.push_back("table " + id + " given twice");
      continue;
    }
    if (!line.starts_with("```")) continue;
    auto info = words(line.substr(3));
    std::string body;
    std::size_t close = i + 1;
    while (close < lines.size() && !trim(lines[close]).starts_with("```")) {
      body += std::string(lines[close]) + "\n";
      ++close;
    }
    if (close == lines.size()) {
      doc.problems.push_back("a block opened on line " + std::to_string(i + 1) + " is never closed");
      break;
    }
    const std::string language = info.empty() ? "" : info[0];
    std::string id, part = language;
    for (std::size_t w = 1; w < info.size(); ++w) {
      if (info[w].starts_with("example=")) {
        id = info[w].substr(8);
      } else if (info[w].starts_with("part=")) {
        part = info[w].substr(5);
      } else {
        doc.problems.push_back("unknown attribute \"" + info[w] + "\" on line " + std::to_string(i + 1));
      }
    }
    if (id.empty() && language == "hex") {
      doc.problems.push_back("the hex block on line " + std::to_string(i + 1) + " is no example");
    } else if (id.empty() && info.size() > 1) {
      doc.problems.push_back("the block on line " + std::to_string(i + 1) + " has attributes but no example id");
    } else if (!id.empty() && !doc.examples[id].emplace(part, body).second) {
      doc.problems.push_back("example " + id + " gives its part " + part + " twice");
    }
    i = close;
  }
  return doc;
}

inline DocExamples read_doc_examples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    DocExamples doc;
    doc.problems.push_back("cannot read " + path);
    return doc;
  }
  return parse_doc_examples(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The bytes of a hex block; none when it holds anything but hex digits in
// pairs (either case), white space between the pairs and comments.
inline std::optional<std::vector<std::uint8_t>> doc_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    for (const auto& token : doc_detail::words(line)) {
      if (token.size() % 2 != 0) return std::nullopt;
      for (std::size_t i = 0; i < token.size(); i += 2) {
        auto digit = [](char c) {
          return c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
        };
        int high = digit(token[i]), low = digit(token[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
      }
    }
  }
  return out;
}

// The text of a text block: its one line, without the line break.
inline std::string doc_text_line(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

using DocParts = std::map<std::string, std::string>;

// An example's part `name` as bytes (its hex, comments left out).
inline std::vector<std::uint8_t> hex_part(const DocParts& parts, const std::string& name) {
  auto bytes = doc_hex_bytes(parts.at(name));
  if (!bytes) throw std::runtime_error("part " + name + " is not hex");
  return *bytes;
}

inline nlohmann::json json_part(const DocParts& parts) { return nlohmann::json::parse(parts.at("json")); }

// Fails unless the example has exactly the parts `wanted`.
inline void expect_parts(const DocParts& parts, const std::set<std::string>& wanted) {
  std::set<std::string> given;
  for (const auto& [name, text] : parts) given.insert(name);
  ASSERT_EQ(given, wanted);
}

// Runs the check of every example whose id begins with `side` + "." (the
// next part of the id names its codec), and fails an example that belongs
// to neither `side` nor `other_side`, or whose codec has no check. Returns
// how many were checked.
using DocChecks = std::map<std::string, std::function<void(const DocParts&)>>;
inline std::size_t check_doc_examples(const DocExamples& doc, const std::string& side, const std::string& other_side,
                                      const DocChecks& checks) {
  std::size_t checked = 0;
  for (const auto& [id, parts] : doc.examples) {
    SCOPED_TRACE(id);
    if (id.starts_with(other_side + ".")) continue;
    if (!id.starts_with(side + ".")) {
      ADD_FAILURE() << "an example of neither the core nor the endpoint";
      continue;
    }
    const auto start = side.size() + 1;
    const auto codec = id.substr(start, id.find('.', start) - start);
    const auto check = checks.find(codec);
    if (check == checks.end()) {
      ADD_FAILURE() << "no check for examples of " << codec;
      continue;
    }
    try {
      check->second(parts);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ++checked;
  }
  return checked;
}

}  // namespace tavro::test
