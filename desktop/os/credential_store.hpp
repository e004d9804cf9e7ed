#pragma once

// The operating system's store of secrets (Linux: the Secret Service through
// libsecret; Windows: the Credential Manager), reduced to the three
// operations the device identity needs on one entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tavro::os {

struct CredentialEntry {
  // The stored secret, none when there is no such entry, or the store's own
  // error.
  std::function<Result<std::optional<std::vector<std::uint8_t>>>()> read_secret;
  // Stores `secret`, replacing any earlier one.
  std::function<Result<void>(const std::vector<std::uint8_t>& secret)> write_secret;
};

// Opens the entry (service, account); fails with the store's error when no
// store can be reached.
Result<CredentialEntry> open_credential(const std::string& service, const std::string& account);

}  // namespace tavro::os
