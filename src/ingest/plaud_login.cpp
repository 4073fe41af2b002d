// The hand-over address rules of the Plaud sign-in window.
#include "ingest/plaud_login.h"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "core/ids.h"
#include "core/utf8.h"
#include "store/text_trim.h"
#include "store/url_parse.h"

namespace bm::ingest {

namespace {

// The path and query are views into the address passed in, so that text must outlive this value;
// origin and host are copies.
struct AddressParts {
  std::string origin;  // "scheme://host[:port]", lower case
  std::string host;
  std::string_view path;
  std::string_view query;
};

// The parts of an absolute address as written (the path not decoded).
std::optional<AddressParts> address_parts(std::string_view address) {
  auto url = store::parse_url(address);
  if (!url || url->host.kind == store::UrlHost::Kind::None || url->host.kind == store::UrlHost::Kind::Empty)
    return std::nullopt;
  AddressParts p;
  // Domains are lower-cased so that the comparisons in plaud_navigation ignore case.
  p.host = url->host.kind == store::UrlHost::Kind::Domain ? ascii_lower(url->host.name)
                                                           : url->host.serialize();
  p.origin = url->scheme + "://" + p.host;
  if (url->port) p.origin += ":" + std::to_string(*url->port);
  // The path and query are cut from the raw text, so percent escapes stay as written. Without
  // "://" both stay empty, and the hand-over path test then fails.
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return p;
  std::string_view rest = address.substr(scheme_end + 3);
  size_t path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos) return p;
  rest.remove_prefix(path_at);
  size_t end = rest.find_first_of("?#");
  p.path = rest.substr(0, end);
  if (end != std::string_view::npos && rest[end] == '?') {
    std::string_view q = rest.substr(end + 1);
    p.query = q.substr(0, q.find('#'));
  }
  return p;
}

// Looks at each "n=" pair until one matches. An empty nonce matches nothing; otherwise a bare "n="
// would pass.
bool has_nonce(std::string_view query, std::string_view nonce) {
  if (nonce.empty()) return false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("n=")) {
      std::string_view given = pair.substr(2);
      // The lengths must agree first, because CRYPTO_memcmp reads the same count from both sides.
      // Its time does not depend on where the bytes differ.
      if (given.size() == nonce.size() && CRYPTO_memcmp(given.data(), nonce.data(), nonce.size()) == 0)
        return true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// ASCII letters, digits and "-._=" only; the bound of 0x80 keeps out letters a locale might add.
bool token_shaped(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_' && c != '=') return false;
  return true;
}

}  // namespace

PlaudNavigation plaud_navigation(std::string_view address, std::string_view current_page,
                                 const PlaudAddresses& addresses, std::string_view nonce) {
  PlaudNavigation nav;
  if (addresses.handover_host.empty()) return nav;
  auto to = address_parts(address);
  if (!to || to->host != ascii_lower(addresses.handover_host) || !to->path.starts_with("/plaud/"))
    return nav;
  // From here on the address is the hand-over one and is never loaded, whatever the checks below
  // find. A wrong nonce or a page outside web_origins leaves the outcome unset.
  nav.allow = false;
  if (!has_nonce(to->query, nonce)) return nav;
  auto from = address_parts(current_page);
  bool on_plaud = false;
  if (from)
    for (const auto& origin : addresses.web_origins)
      on_plaud = on_plaud || ascii_lower(origin) == from->origin;
  if (!on_plaud) return nav;
  std::string_view rest = to->path.substr(std::string_view("/plaud/").size());
  // A genuine hand-over always reports something: "/plaud/token/abc" yields the token "abc", while
  // another path or a malformed token yields NoToken.
  PlaudOutcome outcome{PlaudOutcomeKind::NoToken, {}};
  if (rest.starts_with("token/")) {
    std::string_view token = store::trim_unicode_space(rest.substr(6));
    if (token_shaped(token)) outcome = {PlaudOutcomeKind::Token, std::string(token)};
  }
  nav.outcome = std::move(outcome);
  return nav;
}

// Sixteen random bytes become 32 hex digits, which need no escaping in a query; has_nonce compares
// them undecoded.
Result<std::string> new_plaud_nonce() {
  std::array<uint8_t, 16> bytes{};
  BM_TRY_STATUS(random_bytes(bytes));
  return to_hex(bytes);
}

}  // namespace bm::ingest
