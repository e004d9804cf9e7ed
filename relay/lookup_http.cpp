#include "relay/lookup_http.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/base/hex.hpp"

namespace tavro::relay {
namespace {

using net::relay::iequals;
using net::relay::trim;

std::optional<net::relay::Key> parse_key(std::string_view hex) {
  auto bytes = hex_decode_lower(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  net::relay::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

std::optional<std::expected<LookupRequest, int>> parse_lookup_request(std::string_view head, size_t max_body) {
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  auto line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(sp1 + 1);
  if (!rest.starts_with(lookup_path_prefix)) return std::nullopt;

  using Result = std::expected<LookupRequest, int>;
  auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || rest.find(' ', sp2 + 1) != std::string_view::npos) return Result(std::unexpect, 400);
  auto version = rest.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Result(std::unexpect, 400);
  auto method = line.substr(0, sp1);
  LookupRequest request;
  if (method == "GET") {
    request.method = LookupRequest::Method::get;
  } else if (method == "PUT") {
    request.method = LookupRequest::Method::put;
  } else {
    return Result(std::unexpect, 405);
  }
  auto key = parse_key(rest.substr(lookup_path_prefix.size(), sp2 - lookup_path_prefix.size()));
  if (!key) return Result(std::unexpect, 400);
  request.key = *key;

  std::optional<size_t> length;
  auto fields = head.substr(line_end + 2);
  while (!fields.empty()) {
    auto end = fields.find("\r\n");
    if (end == std::string_view::npos) return Result(std::unexpect, 400);
    auto field = fields.substr(0, end);
    fields.remove_prefix(end + 2);
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return Result(std::unexpect, 400);
    auto name = field.substr(0, colon);
    auto value = trim(field.substr(colon + 1));
    // A body is only ever sent with its length; chunked bodies are refused
    // rather than guessed at.
    if (iequals(name, "transfer-encoding")) return Result(std::unexpect, 400);
    if (!iequals(name, "content-length")) continue;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || ptr != value.data() + value.size() || (length && *length != n))
      return Result(std::unexpect, 400);
    length = n;
  }
  if (request.method == LookupRequest::Method::put) {
    if (!length) return Result(std::unexpect, 411);
    if (*length > max_body) return Result(std::unexpect, 413);
    request.content_length = *length;
  } else if (length && *length != 0) {
    return Result(std::unexpect, 400);
  }
  return Result(request);
}

std::string lookup_response(int status, std::string_view body) {
  auto type = body.empty() ? std::string() : std::string("Content-Type: application/octet-stream\r\n");
  auto head = fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", status,
                          net::relay::reason_phrase(status), type, body.size());
  head.append(body);
  return head;
}

}  // namespace tavro::relay
