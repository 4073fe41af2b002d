// The SecretStore of the program: generic items in the user's Secret Service
// collection (GNOME Keyring, KeePassXC, ...) through libsecret, found by the
// attributes "service" and "account". There is no plaintext fallback: without
// a reachable service every call fails with a Keyring error that says to
// start a keyring.
#pragma once

#include "store/secrets.h"

namespace bm::store {

// What the store says when the keyring is there but locked: a whole sentence
// (Msg), since the keyring's own words ("Cannot create an item in a locked
// collection") tell nobody what to do.
inline constexpr std::string_view kKeyringLockedText =
    "The desktop keyring is locked. Unlock it in Passwords and Keys (or sign out and back in, which "
    "unlocks it with your password), then try again.";

class LibsecretStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace bm::store
