/*
 * Keeps secrets in the desktop's Secret Service through libsecret. open_credential first checks
 * that the service can be reached, then returns an entry made of two functions bound to one
 * service and account. Reading searches by those two attributes and tells a value, no item at all,
 * and items that yield no value apart. Writing stores under the same attributes, which is how a
 * later read finds the item.
 */
#include "desktop/os/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace tavro::os {

namespace {

// Items are found by these two attributes alone, whatever schema name
// another program stored them under.
const SecretSchema* schema() {
  // The row with the null name ends the attribute list.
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

// Takes over the error: the message is copied before the error is freed, so callers must not touch
// it afterwards.
Error from_gerror(GError* error) {
  Error e{error != nullptr ? error->message : "unknown Secret Service error", nullptr, std::nullopt};
  if (error != nullptr) g_error_free(error);
  return e;
}

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// Drops the reference to each item as well as freeing the list itself.
struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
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
  // The names are captured by value because the entry outlives the arguments of open_credential.
  entry.read_secret = [service, account](bool ask_to_unlock) -> Result<StoredSecret> {
    // A plain lookup answers "no value" for a locked item, which cannot be
    // told from a missing one; a search lists locked items too.
    GError* error = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> connection(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!connection) return std::unexpected(from_gerror(error));
    std::unique_ptr<GHashTable, TableUnref> attributes(
        secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
    // Without SECRET_SEARCH_ALL a single match would come back, and it might be a locked one.
    // Unlocking can prompt the user, so it is asked for only on request.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | (ask_to_unlock ? SECRET_SEARCH_UNLOCK : 0);
    GList* found = secret_service_search_sync(connection.get(), schema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &error);
    // The error decides, not the list: a null list without an error just means that nothing
    // matched.
    if (error != nullptr) return std::unexpected(from_gerror(error));
    std::unique_ptr<GList, ItemListFree> items(found);
    if (found == nullptr) return StoredSecret{};
    for (GList* at = found; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      // The search may return an unlocked item without its secret, so it is loaded singly here. A
      // failure ends the read with an error instead of moving on to the next item.
      if (!value) {
        if (!secret_item_load_secret_sync(item, nullptr, &error)) return std::unexpected(from_gerror(error));
        value.reset(secret_item_get_secret(item));
      }
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      // Copied by length, since a secret may contain zero bytes and the buffer belongs to `value`.
      return StoredSecret{StoredSecret::State::present, std::vector<std::uint8_t>(bytes, bytes + length)};
    }
    // Items exist, but each was locked or gave no value.
    return StoredSecret{StoredSecret::State::locked, {}};
  };
  entry.write_secret = [service, account](const std::vector<std::uint8_t>& secret) -> Result<void> {
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), "application/octet-stream"));
    GError* error = nullptr;
    const std::string label = "Tavro " + account;
    // An item with the same attributes in that collection is updated, so repeated writes do not
    // pile up. The last nullptr ends the attribute pairs.
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
    if (!stored) return std::unexpected(from_gerror(error));
    return {};
  };
  return entry;
}

}  // namespace tavro::os
