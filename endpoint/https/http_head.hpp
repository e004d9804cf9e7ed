#pragma once

// HTTP/1.1 message heads (RFC 9112), read strictly: the relay's upgrade, the
// lookup service's requests and the one-shot HTTPS answers all go through
// here, so what one side accepts no other side reads differently. A head is
// everything up to and including the blank line; the parsed head views the
// text it was read from. Pure: no sockets, no clocks.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::net::http {

// Longer heads are refused; every reader stops buffering here.
inline constexpr size_t max_head = 8 * 1024;

// Index just past the "\r\n\r\n" that ends a head, if `buffered` holds one.
std::optional<size_t> find_head_end(std::string_view buffered);

struct Field {
  std::string_view name;
  std::string_view value;  // without the white space around it
};

struct Fields {
  std::vector<Field> list;  // in the order they came
  std::optional<size_t> content_length;

  // The value of the first field named `name`, in any case.
  std::optional<std::string_view> find(std::string_view name) const;
};

struct Request {
  std::string_view method;
  std::string_view target;   // origin form: starts with "/"
  std::string_view version;  // "HTTP/1.1" or "HTTP/1.0"
  Fields fields;
};

struct Response {
  std::string_view version;  // "HTTP/1.1" or "HTTP/1.0"
  int status = 0;            // 100 to 999
  std::string_view reason;   // may be empty
  Fields fields;
};

// Both fail, with what was wrong, unless `head` is one well-formed head of
// at most `max_head` bytes: CRLF line ends, a start line of single-space
// separated parts, field names that are tokens directly followed by the
// colon (so no folded lines), values without control characters, at most
// one Content-Length value of digits only (repeats must agree), and no
// Transfer-Encoding, as no body here is framed any other way. A request
// also needs exactly one Host field in HTTP/1.1, at most one in HTTP/1.0.
std::expected<Request, std::string> parse_request(std::string_view head);
std::expected<Response, std::string> parse_response(std::string_view head);

// ASCII letters in either case.
bool iequals(std::string_view a, std::string_view b);
// True when the comma-separated field value lists `token`, in any case.
bool lists_token(std::string_view value, std::string_view token);

// "Error" for a status it does not know.
std::string_view reason_phrase(int status);

}  // namespace tavro::net::http
