// libsecret calls, connected again once to a keyring daemon that restarted,
// and the translation of their GErrors into Keyring errors. Values and
// accounts never reach a log line or an error text.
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

// Nothing on the bus answers for the Secret Service: no session bus, no
// owner of the name and none that could be started. A service that is there
// and answers with an error, or does not answer in time, is not this: a key
// may be in it.
bool no_service_answered(const GError* err) {
  if (err->domain == G_SPAWN_ERROR) return true;  // no bus could be started
  if (err->domain == G_IO_ERROR)
    return err->code != G_IO_ERROR_DBUS_ERROR && err->code != G_IO_ERROR_TIMED_OUT &&
           err->code != G_IO_ERROR_CANCELLED;
  if (err->domain != G_DBUS_ERROR) return false;
  if (err->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && err->code <= G_DBUS_ERROR_SPAWN_FILE_INVALID) return true;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// libsecret keeps one connection to the service, with the session that wraps
// secrets and the service's unique bus name, for the life of the process. A
// keyring daemon that restarted (after a crash, say) knows neither: calls
// then fail with "The name :1.5 was not provided by any .service files",
// "The session wrapping the secret does not exist", an object that is gone
// or no reply from the one that died. These are worth connecting again once.
// A dismissed prompt, a locked keyring and a time-out are not: a second try
// would prompt again or wait as long again.
bool worth_connecting_again(const GError* err) {
  if (no_service_answered(err)) return true;
  if (err->domain == G_IO_ERROR) return err->code == G_IO_ERROR_DBUS_ERROR;
  if (err->domain == SECRET_ERROR) return err->code == SECRET_ERROR_NO_SUCH_OBJECT;
  if (err->domain != G_DBUS_ERROR) return false;
  switch (err->code) {
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      return true;
    default:
      return false;
  }
}

// Runs a libsecret call (which answers its GError, or none); when the error
// says the service libsecret holds is not the one on the bus, that service
// is dropped, so the next call connects anew, and the call runs once more.
template <typename Call>
GError* call_connecting_again(Call&& call) {
  GError* err = call();
  if (err && worth_connecting_again(err)) {
    g_error_free(err);
    secret_service_disconnect();
    err = call();
  }
  return err;
}

// The label of the keyring new items go to (the "default" alias), as the
// user sees it ("Login"), or empty.
std::string default_collection_label() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return {};
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(service);
  if (!collection) return {};
  gchar* label = secret_collection_get_label(collection);
  std::string out = label ? label : "";
  g_free(label);
  g_object_unref(collection);
  return out;
}

// Failures to reach the service at all get a text the user can act on, and
// so does a locked keyring, named by `locked_label` (asked only then);
// others (a dismissed prompt, a service that answered with an error) are
// passed on as said.
template <typename Label>
AppError keyring_error(GError* err, Label&& locked_label) {
  std::string message = err && err->message ? err->message : "unknown error";
  const bool locked = err && is_locked(err);
  const bool unreachable = err && no_service_answered(err);
  if (err) g_error_free(err);
  if (locked) return AppError::msg(keyring_locked_text(locked_label()));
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
  gchar* value = nullptr;
  GError* err = call_connecting_again([&] {
    GError* e = nullptr;
    if (value) secret_password_free(value);
    value = secret_password_lookup_sync(schema(), nullptr, &e, "service", service.c_str(), "account",
                                        account.c_str(), nullptr);
    return e;
  });
  if (err) {
    if (value) secret_password_free(value);
    return fail(keyring_error(err, [&] { return locked_keyring_holding(service, account).value_or(""); }));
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
  std::string label = fmt::format("Brindlemoor: {}", account);
  GError* err = call_connecting_again([&] {
    GError* e = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &e, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (!ok && !e) g_set_error_literal(&e, SECRET_ERROR, SECRET_ERROR_PROTOCOL, "the keyring did not store the key");
    return e;
  });
  if (err) return fail(keyring_error(err, default_collection_label));
  return {};
}

Status LibsecretStore::remove(const std::string& service, const std::string& account) {
  GError* err = call_connecting_again([&] {
    GError* e = nullptr;
    // FALSE without an error: nothing unlocked matched.
    secret_password_clear_sync(schema(), nullptr, &e, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    return e;
  });
  auto holding = [&] { return locked_keyring_holding(service, account); };
  if (err) return fail(keyring_error(err, [&] { return holding().value_or(""); }));
  // The clear passes over items in a locked keyring and answers as if there
  // were none: the key would stay while the user is told it is gone.
  if (auto locked = holding()) return fail(AppError::msg(keyring_locked_text(*locked)));
  return {};
}

std::shared_ptr<SecretStore> system_secret_store() {
  static std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace bm::store
