#include "core/base/failure_kind.hpp"

namespace tavro {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::other: return "other";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::no_space: return "no_space";
    case FailureKind::not_paired: return "not_paired";
    case FailureKind::refused: return "refused";
    case FailureKind::unreachable: return "unreachable";
    case FailureKind::timed_out: return "timed_out";
    case FailureKind::connection_lost: return "connection_lost";
    case FailureKind::unconfirmed: return "unconfirmed";
  }
  return "other";
}

FailureKind failure_kind_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::Cancelled: return FailureKind::cancelled;
    case ErrorCode::NotPaired: return FailureKind::not_paired;
    case ErrorCode::InvalidPairingSecret:
    case ErrorCode::TooLarge:
    case ErrorCode::InvalidName:
    case ErrorCode::HashMismatch:
    case ErrorCode::StorageError:
    case ErrorCode::BadRequest: return FailureKind::refused;
  }
  return FailureKind::refused;
}

}  // namespace tavro
