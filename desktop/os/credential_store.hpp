#pragma once

// The operating system's store of secrets (Linux: the Secret Service through
// libsecret; Windows: the Credential Manager), reduced to the three
// operations the device identity needs on one entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tavro::os {

// What the store holds for the entry. A locked entry is not an absent one:
// its secret exists but cannot be read until the user unlocks the store.
struct StoredSecret {
  enum class State { present, absent, locked };
  State state = State::absent;
  std::vector<std::uint8_t> bytes;  // when present
};

struct CredentialEntry {
  // The entry's secret, its absence (the store positively holds no such
  // entry), that it is locked, or the store's own error. With
  // `ask_to_unlock` a locked entry is first offered to the user's usual
  // unlock prompt.
  std::function<Result<StoredSecret>(bool ask_to_unlock)> read_secret;
  // Stores `secret`, replacing any earlier one.
  std::function<Result<void>(const std::vector<std::uint8_t>& secret)> write_secret;
};

// Opens the entry (service, account); fails with the store's error when no
// store can be reached.
Result<CredentialEntry> open_credential(const std::string& service, const std::string& account);

}  // namespace tavro::os
