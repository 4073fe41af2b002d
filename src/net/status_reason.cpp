// Reasons for the statuses a user can act on.
#include "net/status_reason.h"

namespace bm::net {

std::optional<std::string> http_status_reason(int status) {
  if (status >= 300 && status <= 399) return "it answered with a redirect, which Brindlemoor does not follow";
  if (status == 401 || status == 403) return "the key was rejected";
  if (status == 429) return "rate limited";
  if (status >= 500 && status <= 599) return "the service is having trouble";
  return std::nullopt;
}

}  // namespace bm::net
