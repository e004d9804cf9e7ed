#pragma once

#include <memory>
#include <string>

#include "core/base/error.hpp"

namespace tavro {

// A StorageError refusal that keeps the system's reason as its cause for the
// log; it is shown as the code's text alone.
inline Error storage_error(Error cause) {
  return Error{std::string(error_code_text(ErrorCode::StorageError)),
               std::make_shared<const Error>(std::move(cause)), ErrorCode::StorageError};
}

}  // namespace tavro
