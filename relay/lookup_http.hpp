#pragma once

// The lookup service's HTTP requests: "PUT /lookup/<key>" with a record as
// the body, "GET /lookup/<key>" for the stored one; <key> is the device's
// public key in 64 lower-case hex digits. Pure functions of the request head.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/relay/protocol.hpp"

namespace tavro::relay {

inline constexpr std::string_view lookup_path_prefix = "/lookup/";

struct LookupRequest {
  enum class Method { get, put };
  Method method = Method::get;
  net::relay::Key key{};
  size_t content_length = 0;  // the body that follows the head (PUT)
};

// None when the head is not a well-formed request (the relay's upgrade
// parse refuses it then) or not addressed to the lookup service (its target
// does not start with "/lookup/"). Otherwise the request, or the status to
// refuse it with: 405 another method, 400 a key that is not 64 lower-case
// hex digits or a GET with a body, 411 a PUT without Content-Length, 413 a
// body larger than `max_body`.
std::optional<std::expected<LookupRequest, int>> parse_lookup_request(std::string_view head, size_t max_body);

// A complete answer that closes the connection; `body` as
// application/octet-stream (none for an error).
std::string lookup_response(int status, std::string_view body = {});

}  // namespace tavro::relay
