#include "desktop/os/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace tavro::os {

namespace {

// Items are found by these two attributes alone, whatever schema name
// another program stored them under.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.morvaquint.tavro.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

Error from_gerror(GError* error) {
  Error e{error != nullptr ? error->message : "unknown Secret Service error", nullptr, std::nullopt};
  if (error != nullptr) g_error_free(error);
  return e;
}

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

}  // namespace

Result<CredentialEntry> open_credential(const std::string& service, const std::string& account) {
  // Reaching the service once up front turns "no session bus" or "no Secret
  // Service" into an error here rather than on every read.
  GError* error = nullptr;
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (connection == nullptr) return std::unexpected(from_gerror(error));
  g_object_unref(connection);

  CredentialEntry entry;
  entry.read_secret = [service, account]() -> Result<std::optional<std::vector<std::uint8_t>>> {
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr));
    if (error != nullptr) return std::unexpected(from_gerror(error));
    if (!value) return std::optional<std::vector<std::uint8_t>>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::vector<std::uint8_t>>{std::vector<std::uint8_t>(bytes, bytes + length)};
  };
  entry.write_secret = [service, account](const std::vector<std::uint8_t>& secret) -> Result<void> {
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
    GError* error = nullptr;
    const std::string label = "Tavro " + account;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
    if (!stored) return std::unexpected(from_gerror(error));
    return {};
  };
  return entry;
}

}  // namespace tavro::os
