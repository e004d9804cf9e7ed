#include "core/base/error.hpp"

#include <cstring>

namespace tavro {

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotPaired: return "this device is not paired";
    case ErrorCode::InvalidPairingSecret: return "pairing code is invalid or expired";
    case ErrorCode::TooLarge: return "content is too large";
    case ErrorCode::InvalidName: return "invalid file name";
    case ErrorCode::HashMismatch: return "file was corrupted in transit";
    case ErrorCode::Cancelled: return "transfer was cancelled";
    case ErrorCode::StorageError: return "receiver could not store the file";
    case ErrorCode::BadRequest: return "malformed request";
  }
  return "unknown error";
}

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotPaired: return "NotPaired";
    case ErrorCode::InvalidPairingSecret: return "InvalidPairingSecret";
    case ErrorCode::TooLarge: return "TooLarge";
    case ErrorCode::InvalidName: return "InvalidName";
    case ErrorCode::HashMismatch: return "HashMismatch";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::StorageError: return "StorageError";
    case ErrorCode::BadRequest: return "BadRequest";
  }
  return "Unknown";
}

std::string Error::text() const {
  if (code) return std::string(error_code_text(*code));
  std::string out = message;
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    if (e->code) {
      out += ": ";
      out += error_code_text(*e->code);
      break;
    }
    if (!out.empty()) out += ": ";
    out += e->message;
  }
  return out;
}

FailureKind Error::failure_kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (e->kind) return *e->kind;
    if (e->code) return failure_kind_of(*e->code);
  }
  return FailureKind::other;
}

Error Error::wrapped(std::string context) const {
  return Error{std::move(context), std::make_shared<const Error>(*this), std::nullopt};
}

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), nullptr, std::nullopt});
}

std::unexpected<Error> fail(ErrorCode code) {
  return std::unexpected(Error{std::string(error_code_text(code)), nullptr, code});
}

std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(cause.wrapped(std::move(message)));
}

std::unexpected<Error> fail(FailureKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), nullptr, std::nullopt, kind});
}

Error os_error(std::string what, int errno_value) {
  return Error{std::move(what) + ": " + std::strerror(errno_value), nullptr, std::nullopt};
}

}  // namespace tavro
