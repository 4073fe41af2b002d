// The in-memory SecretStore.
#include "store/secret_store_memory.h"

namespace bm::store {

// Keeps secrets in a map keyed by the (service, account) pair, behind one mutex. read, write and
// remove take the lock first and then ask check, which takes no lock itself: it must run with mu_
// held, and locking again inside it would be undefined behaviour, since std::mutex is not
// recursive.
Status MemorySecretStore::check() const {
  if (unreachable_) return fail(AppError::keyring(*unreachable_));
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::read(const std::string& service,
                                                           const std::string& account) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto ok = check(); !ok) return fail(ok.error());
  auto it = items_.find({service, account});
  // The Result succeeds around an empty optional, which lets callers tell a missing item from the
  // failure above.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemorySecretStore::write(const std::string& service, const std::string& account,
                                const std::string& value) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto ok = check(); !ok) return ok;
  items_[{service, account}] = value;
  return {};
}

Status MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto ok = check(); !ok) return ok;
  items_.erase({service, account});
  return {};
}

void MemorySecretStore::set_unreachable(std::optional<std::string> reason) {
  std::lock_guard<std::mutex> g(mu_);
  unreachable_ = std::move(reason);
}

// Skips check, so items can still be counted while the store is set unreachable.
size_t MemorySecretStore::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

}  // namespace bm::store
