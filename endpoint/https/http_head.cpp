#include "endpoint/https/http_head.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::net::http {
namespace {

std::unexpected<std::string> bad(std::string why) { return std::unexpected(std::move(why)); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// tchar of RFC 9110 section 5.6.2.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Field values and reason phrases: tab, space, visible ASCII and bytes
// above it; no other control character.
bool is_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool is_version(std::string_view s) { return s == "HTTP/1.1" || s == "HTTP/1.0"; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, so no sign, list or white space inside slips through.
std::optional<size_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  size_t value = 0;
  for (char c : text) value = value * 10 + static_cast<size_t>(c - '0');
  return value;
}

struct Lines {
  std::string_view start;
  Fields fields;
};

// Cuts a head into its start line and fields, checking what requests and
// responses share.
std::expected<Lines, std::string> split(std::string_view head) {
  if (head.size() > max_head) return bad(fmt::format("the head is longer than {} bytes", max_head));
  if (!head.ends_with("\r\n\r\n")) return bad("the head does not end with an empty line");
  head.remove_suffix(2);  // keep one "\r\n" after the last line
  Lines lines;
  bool first = true;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) return bad("a line does not end with CR LF");
    if (first) {
      if (line.empty()) return bad("the start line is empty");
      lines.start = line;
      first = false;
      continue;
    }
    // A line continuing the one before it (obsolete folding) is refused,
    // not joined.
    if (line.starts_with(' ') || line.starts_with('\t')) return bad("a field line is folded");
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return bad("a field has no colon");
    // White space before the colon fails here too.
    auto name = line.substr(0, colon);
    if (!is_token(name)) return bad("a field name is not a token");
    auto value = line.substr(colon + 1);
    if (!is_text(value)) return bad("a field value holds a control character");
    value = trim(value);
    if (iequals(name, "transfer-encoding")) return bad("Transfer-Encoding is not accepted");
    if (iequals(name, "content-length")) {
      auto length = parse_length(value);
      if (!length) return bad("Content-Length is not a number");
      if (lines.fields.content_length && *lines.fields.content_length != *length)
        return bad("Content-Length fields disagree");
      lines.fields.content_length = length;
    }
    lines.fields.list.push_back({name, value});
  }
  return lines;
}

}  // namespace

std::optional<size_t> find_head_end(std::string_view buffered) {
  auto at = buffered.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::optional<std::string_view> Fields::find(std::string_view name) const {
  for (const auto& field : list) {
    if (iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::expected<Request, std::string> parse_request(std::string_view head) {
  auto lines = split(head);
  if (!lines) return std::unexpected(lines.error());
  // method SP request-target SP HTTP-version, nothing else.
  auto line = lines->start;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad("the request line is not three parts");
  Request request;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (!is_token(request.method)) return bad("the method is not a token");
  if (!request.target.starts_with('/') || !is_visible_ascii(request.target))
    return bad("the target is not an absolute path");
  if (!is_version(request.version)) return bad("not HTTP/1.1 or HTTP/1.0");
  request.fields = std::move(lines->fields);
  auto hosts = std::count_if(request.fields.list.begin(), request.fields.list.end(),
                             [](const Field& f) { return iequals(f.name, "host"); });
  if (hosts > 1) return bad("more than one Host field");
  if (hosts == 0 && request.version == "HTTP/1.1") return bad("no Host field");
  return request;
}

std::expected<Response, std::string> parse_response(std::string_view head) {
  auto lines = split(head);
  if (!lines) return std::unexpected(lines.error());
  // HTTP-version SP 3DIGIT [SP reason-phrase]; the space before an empty
  // reason is often left out, and harmless to accept.
  auto line = lines->start;
  Response response;
  response.version = line.substr(0, 8);
  if (!is_version(response.version) || line.size() < 12 || line[8] != ' ') return bad("malformed status line");
  auto code = line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), is_digit) || code[0] == '0') return bad("malformed status code");
  if (line.size() > 12 && line[12] != ' ') return bad("malformed status line");
  response.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  response.reason = line.size() > 13 ? line.substr(13) : std::string_view{};
  if (!is_text(response.reason)) return bad("the reason phrase holds a control character");
  response.fields = std::move(lines->fields);
  return response;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
  }
}

}  // namespace tavro::net::http
