/*
 * Builds the error values that the network code returns instead of throwing, and names their
 * kinds. The stream errors get their wording here, so the same failure reads the same wherever it
 * is raised.
 */
#include "endpoint/error.hpp"

#include <fmt/format.h>

namespace tavro::net {

// Returning std::unexpected rather than a NetResult lets one call serve functions of any result
// type.
std::unexpected<NetError> net_fail(NetErrorKind kind, std::string message,
                                   std::optional<uint64_t> app_code) {
  return std::unexpected(NetError{kind, app_code, std::move(message)});
}

NetError end_of_stream_error() {
  return NetError{NetErrorKind::end_of_stream, std::nullopt, "end of stream"};
}

NetError reset_by_peer_error(uint64_t code) {
  return NetError{NetErrorKind::reset_by_peer, code, fmt::format("reset by peer with code {}", code)};
}

NetError stopped_by_peer_error(uint64_t code) {
  return NetError{NetErrorKind::stopped_by_peer, code,
                  fmt::format("stopped by peer with code {}", code)};
}

// The switch has no default, so compilers can warn when a new kind lacks a name; "unknown" is left
// for values outside the enumerators.
std::string_view kind_name(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::end_of_stream: return "end_of_stream";
    case NetErrorKind::reset_by_peer: return "reset_by_peer";
    case NetErrorKind::stopped_by_peer: return "stopped_by_peer";
    case NetErrorKind::closed_by_peer: return "closed_by_peer";
    case NetErrorKind::closed_locally: return "closed_locally";
    case NetErrorKind::connection_lost: return "connection_lost";
    case NetErrorKind::timed_out: return "timed_out";
    case NetErrorKind::refused: return "refused";
    case NetErrorKind::unreachable: return "unreachable";
    case NetErrorKind::endpoint_closed: return "endpoint_closed";
    case NetErrorKind::cancelled: return "cancelled";
    case NetErrorKind::invalid_argument: return "invalid_argument";
    case NetErrorKind::io_error: return "io_error";
  }
  return "unknown";
}

}  // namespace tavro::net
