#include "desktop/os/credential_store.hpp"

#include <windows.h>
#include <wincred.h>

#include "desktop/os/windows/win32_text.hpp"

namespace tavro::os {
namespace {

// A generic credential named "<account>.<service>", the account as its user
// name: the usual naming for a (service, account) entry in the Credential
// Manager.
std::wstring target_name(const std::string& service, const std::string& account) {
  return wide_from_utf8(account + "." + service);
}

}  // namespace

Result<CredentialEntry> open_credential(const std::string& service, const std::string& account) {
  CredentialEntry entry;
  entry.read_secret = [service, account](bool) -> Result<StoredSecret> {
    // The Credential Manager has no locked state: the user's logon opens it.
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target_name(service, account).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      DWORD error = GetLastError();
      if (error == ERROR_NOT_FOUND) return StoredSecret{};
      return std::unexpected(win32_error("cannot read the credential", error));
    }
    const auto* bytes = credential->CredentialBlob;
    StoredSecret secret{StoredSecret::State::present,
                        std::vector<std::uint8_t>(bytes, bytes + credential->CredentialBlobSize)};
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
  };
  entry.write_secret = [service, account](const std::vector<std::uint8_t>& secret) -> Result<void> {
    std::wstring target = target_name(service, account);
    std::wstring user = wide_from_utf8(account);
    std::vector<std::uint8_t> blob = secret;
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.data();
    // Kept across logons and roaming with the user's profile, as the key's
    // device id is meant to last.
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    BOOL written = CredWriteW(&credential, 0);
    DWORD error = GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!written) return std::unexpected(win32_error("cannot write the credential", error));
    return {};
  };
  return entry;
}

}  // namespace tavro::os
