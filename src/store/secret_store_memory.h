// A SecretStore held in memory, for tests: the same behaviour as the keyring
// (missing items read as none, removing a missing item succeeds), plus a
// switch that makes every call fail as an unreachable keyring does.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "store/secrets.h"

namespace bm::store {

class MemorySecretStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service,
                                          const std::string& account) override;
  Status write(const std::string& service, const std::string& account,
               const std::string& value) override;
  Status remove(const std::string& service, const std::string& account) override;

  // While set, every operation fails with this Keyring text.
  void set_unreachable(std::optional<std::string> reason);
  size_t size() const;

 private:
  Status check() const;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> unreachable_;
};

}  // namespace bm::store
