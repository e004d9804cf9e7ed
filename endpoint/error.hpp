#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavro::net {

// What went wrong, as far as a caller needs to tell failures apart.
enum class NetErrorKind {
  end_of_stream,     // the peer finished its sending side before enough bytes came
  reset_by_peer,     // the peer reset its sending side (RESET_STREAM), app_code set
  stopped_by_peer,   // the peer stopped reading (STOP_SENDING), app_code set
  closed_by_peer,    // the peer closed the connection, app_code and message set
  closed_locally,    // this side closed the connection or the stream side
  connection_lost,   // the connection failed (protocol error, stateless reset)
  timed_out,         // idle timeout or handshake timeout
  refused,           // authentication or ALPN failure during the handshake
  unreachable,       // no candidate path produced an authenticated connection
  endpoint_closed,   // the endpoint was closed
  cancelled,         // the waiting operation was cancelled by its caller
  invalid_argument,  // a caller error (bad address, unknown ALPN, ...)
  io_error,          // a socket or system call failed
};

// A failure as a value: its kind, the application code where one applies, and
// a readable message saying what was attempted.
struct NetError {
  NetErrorKind kind;
  std::optional<uint64_t> app_code;
  std::string message;

  std::string text() const { return message; }
};

template <class T>
using NetResult = std::expected<T, NetError>;

std::unexpected<NetError> net_fail(NetErrorKind kind, std::string message,
                                   std::optional<uint64_t> app_code = std::nullopt);

// The stream-level errors, with their fixed wording.
NetError end_of_stream_error();
NetError reset_by_peer_error(uint64_t code);
NetError stopped_by_peer_error(uint64_t code);

std::string_view kind_name(NetErrorKind kind);

}  // namespace tavro::net
