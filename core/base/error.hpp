#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/base/error_code.hpp"
#include "core/base/failure_kind.hpp"

namespace tavro {

// A failure as a value: what was attempted, optionally why (another Error),
// optionally the protocol refusal it stands for, and optionally its kind
// where the failure itself says (a network error, a stream that broke).
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  std::optional<ErrorCode> code;
  std::optional<FailureKind> kind = std::nullopt;

  // An error carrying a code is shown by the code's text alone; otherwise the
  // chain of messages, outermost first, joined by ": ".
  std::string text() const;

  // The kind of the outermost link that has one, a link's code standing for
  // its kind when it has none of its own; other when no link has either.
  FailureKind failure_kind() const;

  // The same error with `context` in front of it.
  Error wrapped(std::string context) const;
};

template <class T>
using Result = std::expected<T, Error>;

std::unexpected<Error> fail(std::string message);
std::unexpected<Error> fail(ErrorCode code);
std::unexpected<Error> fail(std::string message, Error cause);
std::unexpected<Error> fail(FailureKind kind, std::string message);

// "could not open x: No such file or directory" style errors from errno.
Error os_error(std::string what, int errno_value);

}  // namespace tavro
