#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/error_code.hpp"

namespace tavro {

// What kind of failure an operation met, for the code that decides on it (a
// transfer row's state, the page's wording); the error's text tells the user
// the rest. Each kind's name is what the page receives.
enum class FailureKind : std::uint8_t {
  other,            // none of the kinds below
  cancelled,        // stopped by a cancel (or answered Cancelled)
  no_space,         // the receive folder lacks room for the file
  not_paired,       // one of the two devices does not hold the other as paired
  refused,          // the request was answered with a refusal, or the handshake refused
  unreachable,      // no path to the device gave a connection
  timed_out,        // the device stopped answering
  connection_lost,  // the connection or the stream broke, or ended early
  unconfirmed,      // the device took the item in but never answered: it may have arrived
};

// How an unconfirmed outcome's text begins, so that a client can tell it
// from a failure by the text alone (the page's and the control channel's
// errors are texts).
inline constexpr std::string_view may_have_arrived_message = "may have arrived";

// Stable lower-case names: "other", "cancelled", "no_space", "not_paired",
// "refused", "unreachable", "timed_out", "connection_lost", "unconfirmed".
std::string_view failure_kind_name(FailureKind kind);

// The kind a refusal with `code` stands for, on either side.
FailureKind failure_kind_of(ErrorCode code);

}  // namespace tavro
