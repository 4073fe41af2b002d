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
  if (!value) return std::optional<std::string>();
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
