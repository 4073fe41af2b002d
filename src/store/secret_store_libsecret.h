// The SecretStore of the program: generic items in the user's Secret Service
// collection (GNOME Keyring, KeePassXC, ...) through libsecret, found by the
// attributes "service" and "account". There is no plaintext fallback: without
// a reachable service every call fails with a Keyring error that says to
// start a keyring; a service that is there but refuses or fails is never
// read as an item that is missing.
#pragma once

#include "store/secrets.h"

namespace bm::store {

class LibsecretStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace bm::store
