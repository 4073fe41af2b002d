// Which proxy the user's environment names for an address, decided here
// rather than by libcurl, so the client knows when a request went through
// one and can say so when it fails. The variables are read as libcurl reads
// them: http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for
// https, then all_proxy or ALL_PROXY; no_proxy or NO_PROXY exempts hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm::net {

struct ProxyInUse {
  std::string url;       // the variable's value, handed to libcurl as it is
  std::string variable;  // the variable it came from ("http_proxy")
  std::string where;     // its host and port, never its username or password
};

// True when a no_proxy list exempts `host` (without brackets or port): "*",
// the host itself or a domain above it (".example.com" and "example.com"
// alike, case-insensitive, trailing dots ignored), an IPv4 or IPv6 address,
// or an IPv4 range in CIDR form ("10.0.0.0/8").
bool no_proxy_exempts(std::string_view list, std::string_view host);

// The proxy a request to `url` goes through, or none: no variable names
// one, or no_proxy exempts the host.
std::optional<ProxyInUse> proxy_for(std::string_view url);

}  // namespace bm::net
