// Address parts and the nonce rule of the sign-in hand-over.
#include "ingest/handover_address.h"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "core/ids.h"
#include "core/utf8.h"
#include "store/url_parse.h"

namespace bm::ingest {

// Scheme, host and port come from the parsed URL, while path, query and fragment are cut from the
// raw text, so their escapes and letter case stay untouched.
std::optional<AddressParts> address_parts(std::string_view address) {
  auto url = store::parse_url(address);
  if (!url || url->host.kind == store::UrlHost::Kind::None || url->host.kind == store::UrlHost::Kind::Empty)
    return std::nullopt;
  AddressParts p;
  p.scheme = url->scheme;
  p.host = url->host.kind == store::UrlHost::Kind::Domain ? ascii_lower(url->host.name) : url->host.serialize();
  p.origin = url->scheme + "://" + p.host;
  if (url->port) p.origin += ":" + std::to_string(*url->port);
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return p;
  std::string_view rest = address.substr(scheme_end + 3);
  size_t path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos) return p;
  rest.remove_prefix(path_at);
  // The fragment must come off before the "?" search, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" gives path "/a", fragment "b?c" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

bool query_has_nonce(std::string_view query, std::string_view nonce) {
  // Without this, a bare "n=" pair would match an empty nonce.
  if (nonce.empty()) return false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("n=")) {
      std::string_view given = pair.substr(2);
      // The sizes must agree first, since CRYPTO_memcmp reads nonce.size() bytes from both sides.
      // A mismatch moves on to the next pair, so a later "n=" can still match.
      if (given.size() == nonce.size() && CRYPTO_memcmp(given.data(), nonce.data(), nonce.size()) == 0)
        return true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

Result<std::string> new_handover_nonce() {
  std::array<uint8_t, 16> bytes{};
  // If the random source fails, its error is returned and no nonce is made.
  BM_TRY_STATUS(random_bytes(bytes));
  return to_hex(bytes);
}

}  // namespace bm::ingest
