// The tool server's current bearer token, shared by the lifecycle and every
// connection: it holds the token exactly while a listener runs. Requests copy
// it out under the read lock, so a stop or rotation is never held up.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace bm::mcp {

class TokenSlot {
 public:
  std::optional<std::string> get() const {
    std::shared_lock lock(mu_);
    return token_;
  }
  void set(std::string token) {
    std::unique_lock lock(mu_);
    token_ = std::move(token);
  }
  void clear() {
    std::unique_lock lock(mu_);
    token_.reset();
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::string> token_;
};

}  // namespace bm::mcp
