// The proxy variables of the environment, read once per request.
#include "net/proxy_env.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/utf8.h"

namespace bm::net {

namespace {

// Works out which proxy from the environment applies to an address. proxy_for parses the URL,
// takes the first non-empty variable that fits its scheme, then drops it when the no_proxy list
// covers the host. That list is split by no_proxy_exempts, and entry_exempts judges one entry as a
// wildcard, an IPv4 range or a domain name. Nothing is cached, so a changed variable counts from
// the next call.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(u, which, &text, flags);
  // libcurl allocates the text, so the owner frees it with curl_free on both return paths.
  std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string_view without_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr a{};
  // inet_pton wants four decimal parts, so a short form such as "127.1" is no address here.
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool entry_exempts(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = ipv4(entry.substr(0, slash));
    auto addr = ipv4(host);
    const std::string bits_text(entry.substr(slash + 1));
    char* end = nullptr;
    const long bits = std::strtol(bits_text.c_str(), &end, 10);
    // A non-null *end means text after the number, so "/8x" exempts nothing; neither does a range
    // when the host is a name or IPv6.
    if (!net || !addr || bits_text.empty() || *end || bits < 0 || bits > 32) return false;
    if (bits == 0) return true;
    const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (*net & mask) == (*addr & mask);
  }
  std::string name = ascii_lower(without_trailing_dots(without_brackets(entry)));
  // Without its leading dot, ".example.com" also matches example.com itself.
  if (name.starts_with('.')) name.erase(0, 1);
  if (name.empty()) return false;
  const std::string h = ascii_lower(without_trailing_dots(host));
  // The dot check keeps matches on label borders: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return h == name || (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.');
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the lookup moves on to the next name.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// "host:port" of a proxy address, which may come without a scheme.
std::string proxy_where(const std::string& proxy) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "that the variable names";
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host) return "that the variable names";
  auto port = part(u.get(), CURLUPART_PORT);
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

}  // namespace

bool no_proxy_exempts(std::string_view list, std::string_view host) {
  host = without_brackets(host);
  while (!list.empty()) {
    // A blank separates entries as a comma does; the empty piece between the two in "a, b" is
    // skipped.
    const size_t comma = list.find_first_of(", ");
    std::string_view entry = trimmed(list.substr(0, comma));
    if (!entry.empty() && entry_exempts(entry, host)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<ProxyInUse> proxy_for(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  const std::string s = ascii_lower(*scheme);
  // libcurl never reads HTTP_PROXY in capitals: under CGI it is a request's
  // "Proxy:" header.
  const char* names[4] = {nullptr, nullptr, "all_proxy", "ALL_PROXY"};
  if (s == "http") names[0] = "http_proxy";
  if (s == "https") {
    names[0] = "https_proxy";
    names[1] = "HTTPS_PROXY";
  }
  std::optional<ProxyInUse> found;
  // Scheme-specific names come before the all_proxy pair, and slots left null are passed over.
  for (const char* name : names) {
    if (!name) continue;
    if (auto value = variable(name)) {
      found = ProxyInUse{*value, name, proxy_where(*value)};
      break;
    }
  }
  if (!found) return std::nullopt;
  auto exempt = variable("no_proxy");
  if (!exempt) exempt = variable("NO_PROXY");
  if (exempt && no_proxy_exempts(*exempt, *host)) return std::nullopt;
  return found;
}

}  // namespace bm::net
