#include "relay/lookup_http.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/hex.hpp"
#include "endpoint/https/http_head.hpp"

namespace tavro::relay {
namespace {

std::optional<net::relay::Key> parse_key(std::string_view hex) {
  auto bytes = hex_decode_lower(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  net::relay::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

std::optional<std::expected<LookupRequest, int>> parse_lookup_request(std::string_view head, size_t max_body) {
  auto parsed = net::http::parse_request(head);
  if (!parsed || !parsed->target.starts_with(lookup_path_prefix)) return std::nullopt;

  using Result = std::expected<LookupRequest, int>;
  LookupRequest request;
  if (parsed->method == "GET") {
    request.method = LookupRequest::Method::get;
  } else if (parsed->method == "PUT") {
    request.method = LookupRequest::Method::put;
  } else {
    return Result(std::unexpect, 405);
  }
  auto key = parse_key(parsed->target.substr(lookup_path_prefix.size()));
  if (!key) return Result(std::unexpect, 400);
  request.key = *key;

  auto length = parsed->fields.content_length;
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
                          net::http::reason_phrase(status), type, body.size());
  head.append(body);
  return head;
}

}  // namespace tavro::relay
