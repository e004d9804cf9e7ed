#pragma once

// The device's long-lived Ed25519 key (its id to every peer) and its name.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"
#include "desktop/os/credential_store.hpp"

namespace tavro {

inline constexpr const char* credential_service = "com.morvaquint.tavro";
inline constexpr const char* credential_account = "device-key";
inline constexpr const char* key_file_name = "identity.key";

// The 32-byte secret seed and the public key derived from it. The seed is
// wiped when the key goes.
struct DeviceKey {
  std::array<std::uint8_t, 32> seed{};
  PeerId public_key;

  static DeviceKey from_seed(std::span<const std::uint8_t, 32> seed);
  DeviceKey() = default;
  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  ~DeviceKey();
};

using OpenCredential = std::function<Result<os::CredentialEntry>(const std::string& service, const std::string& account)>;

// The credential store's key when it holds a 32-byte one; while the store
// is locked, waits (checking every `unlock_poll`) until it is unlocked. When
// the store holds no entry, the key in identity.key if there is one, else a
// new key stored in the credential store. When the store cannot be used,
// identity.key in `data_dir` (read, or created 0600 with a new key). Each
// fallback logs its warning. Fails only when identity.key has to be written
// and cannot be, with the file system's error.
Result<DeviceKey> load_or_create_key(const std::filesystem::path& data_dir,
                                     const OpenCredential& open_credential = os::open_credential,
                                     std::chrono::milliseconds unlock_poll = std::chrono::seconds(2));

// The host name with every trailing ".local" removed, then without its
// domain (the host label: "box.example.org" gives "box"); never empty.
std::string device_name();
std::string device_name_from_host(std::string host);

}  // namespace tavro
