// Reasons for the statuses a user can act on.
#include "net/status_reason.h"

#include <fmt/format.h>

#include "net/transport_error.h"

namespace bm::net {

std::optional<std::string> http_status_reason(int status) {
  if (status >= 300 && status <= 399) return "it answered with a redirect, which Brindlemoor does not follow";
  if (status == 401 || status == 403) return "the key was rejected";
  if (status == 429) return "rate limited";
  if (status >= 500 && status <= 599) return "the service is having trouble";
  return std::nullopt;
}

std::optional<std::string> http_status_reason(const ReplyHead& head) {
  if (head.proxy.empty()) return http_status_reason(head.status);
  const char* gateway = nullptr;
  switch (head.status) {
    case 407:
      return proxy_words(head.proxy, head.proxy_variable, "asked for a sign-in (407), which Brindlemoor does not give");
    case 502: gateway = "Bad Gateway"; break;
    case 503: gateway = "Service Unavailable"; break;
    case 504: gateway = "Gateway Timeout"; break;
    default: return http_status_reason(head.status);
  }
  // A relayed status of the server's reads the same; either way the proxy
  // is named, since going around it is the one thing to try first.
  return proxy_words(head.proxy, head.proxy_variable,
                     fmt::format("answered {} ({}), so the server may never have had the request", head.status,
                                 gateway));
}

}  // namespace bm::net
