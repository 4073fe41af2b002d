// The hand-over address rules of the Plaud sign-in window.
#include "sources/plaud/plaud_login.h"

#include "core/utf8.h"
#include "ingest/handover_address.h"
#include "store/text_trim.h"

namespace bm::ingest {

namespace {

// Accepts ASCII letters and digits plus '-', '.', '_' and '='. Any other byte, an inner space or
// '%' included, fails the whole token, and so does an empty one. The test below 0x80 keeps out
// letters a locale might add.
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
  // From here on each return denies the load; the checks below only decide whether an outcome goes
  // with the denial.
  nav.allow = false;
  if (!query_has_nonce(to->query, nonce)) return nav;
  auto from = address_parts(current_page);
  bool on_plaud = false;
  if (from)
    for (const auto& origin : addresses.web_origins)
      on_plaud = on_plaud || ascii_lower(origin) == from->origin;
  if (!on_plaud) return nav;
  std::string_view rest = std::string_view(to->path).substr(std::string_view("/plaud/").size());
  // Starts as NoToken, so a counted hand-over with another path, or with a badly shaped token,
  // still ends the wait with an answer.
  PlaudOutcome outcome{PlaudOutcomeKind::NoToken, {}};
  if (rest.starts_with("token/")) {
    // 6 is the length of "token/": the path "/plaud/token/ab.c" leaves "token/ab.c", then "ab.c".
    std::string_view token = store::trim_unicode_space(rest.substr(6));
    if (token_shaped(token)) outcome = {PlaudOutcomeKind::Token, std::string(token)};
  }
  nav.outcome = std::move(outcome);
  return nav;
}

Result<std::string> new_plaud_nonce() { return new_handover_nonce(); }

}  // namespace bm::ingest
