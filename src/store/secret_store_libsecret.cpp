// libsecret calls and the translation of their GErrors into Keyring errors.
// Values and accounts never reach a log line or an error text.
#include "store/secret_store_libsecret.h"

#include <libsecret/secret.h>

#include <string_view>

#include <fmt/format.h>

namespace bm::store {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.brindlemoor.Secret",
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

// The service's "is locked" error, by libsecret's code or, where the error
// came through before libsecret's names were known, by its D-Bus name.
bool is_locked(const GError* err) {
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) return true;
  gchar* name = g_dbus_error_get_remote_error(err);
  const bool locked = name && std::string_view(name) == "org.freedesktop.Secret.Error.IsLocked";
  g_free(name);
  return locked;
}

// Failures to reach the service at all (no session bus, nothing owning the
// Secret Service name, a bus that does not answer) and a locked keyring get
// a text the user can act on; others (a dismissed prompt) are passed on as
// said.
AppError keyring_error(GError* err) {
  std::string message = err && err->message ? err->message : "unknown error";
  const bool locked = err && is_locked(err);
  bool unreachable = err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR ||
                             err->domain == G_SPAWN_ERROR);
  if (err) g_error_free(err);
  if (locked) return AppError::msg(std::string(kKeyringLockedText));
  if (unreachable) {
    return AppError::keyring(fmt::format("{} ({}). Start a keyring such as GNOME Keyring and try again",
                                         kNoSecretServiceText, message));
  }
  return AppError::keyring(message);
}

// The keyring (collection) that holds an item, by the item's object path
// ("/org/freedesktop/secrets/collection/login/7"): its label, or empty.
std::string collection_label(SecretItem* item) {
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  if (!path) return {};
  std::string_view item_path(path);
  const size_t slash = item_path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::string collection_path(item_path.substr(0, slash));
  SecretService* service = secret_item_get_service(item);
  if (!service) return {};
  GError* err = nullptr;
  if (!secret_service_load_collections_sync(service, nullptr, &err)) {
    if (err) g_error_free(err);
    return {};
  }
  std::string out;
  GList* collections = secret_service_get_collections(service);
  for (GList* at = collections; at; at = at->next) {
    auto* collection = static_cast<SecretCollection*>(at->data);
    const gchar* path_of = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    if (!path_of || collection_path != path_of) continue;
    gchar* label = secret_collection_get_label(collection);
    out = label ? label : "";
    g_free(label);
    break;
  }
  g_list_free_full(collections, g_object_unref);
  return out;
}

// libsecret's lookup answers "no such item" when the item is there but its
// keyring stays locked (the unlock prompt was dismissed, or no prompt can be
// shown), which would make a stored key look absent. A search that does not
// unlock lists locked items too: the label of the locked keyring holding a
// matching item, or none when no such item is locked.
std::optional<std::string> locked_keyring_holding(const std::string& service, const std::string& account) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
  if (!attributes) return std::nullopt;
  GError* err = nullptr;
  GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attributes);
  if (err) g_error_free(err);
  std::optional<std::string> locked;
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (!locked && secret_item_get_locked(item)) locked = collection_label(item);
  }
  g_list_free_full(items, g_object_unref);
  return locked;
}

}  // namespace

Result<std::optional<std::string>> LibsecretStore::read(const std::string& service,
                                                        const std::string& account) {
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                             "account", account.c_str(), nullptr);
  if (err) {
    if (value) secret_password_free(value);
    return fail(keyring_error(err));
  }
  if (!value) {
    if (auto locked = locked_keyring_holding(service, account)) return fail(AppError::msg(keyring_locked_text(*locked)));
    return std::optional<std::string>();
  }
  std::optional<std::string> out(value);
  secret_password_free(value);
  return out;
}

Status LibsecretStore::write(const std::string& service, const std::string& account,
                             const std::string& value) {
  // Stored as a C string: refuse rather than keep a shortened secret.
  if (value.find('\0') != std::string::npos)
    return fail(AppError::keyring("a secret with a NUL character cannot be stored"));
  GError* err = nullptr;
  std::string label = fmt::format("Brindlemoor: {}", account);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), nullptr, &err, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
  if (!ok || err) return fail(keyring_error(err));
  return {};
}

Status LibsecretStore::remove(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (err) return fail(keyring_error(err));
  return {};
}

std::shared_ptr<SecretStore> system_secret_store() {
  static std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace bm::store
