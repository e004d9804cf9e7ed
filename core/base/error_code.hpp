#pragma once

#include <cstdint>
#include <string_view>

namespace tavro {

// Why a responder refused a request. The index is the wire value; the text is
// what the user sees, on either side.
enum class ErrorCode : std::uint8_t {
  NotPaired = 0,
  InvalidPairingSecret = 1,
  TooLarge = 2,
  InvalidName = 3,
  HashMismatch = 4,
  Cancelled = 5,
  StorageError = 6,
  BadRequest = 7,
};

inline constexpr std::uint32_t error_code_count = 8;

std::string_view error_code_text(ErrorCode code);
std::string_view error_code_name(ErrorCode code);

}  // namespace tavro
