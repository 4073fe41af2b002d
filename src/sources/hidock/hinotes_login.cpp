// The HiNotes sign-in window's navigation rule and page script.
#include "sources/hidock/hinotes_login.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "ingest/handover_address.h"

namespace bm::ingest {

// Decides which addresses the sign-in window may load and builds the script that passes the
// session token out of the page. The script navigates to a reserved address with the nonce in its
// query and the token in its fragment; hinotes_navigation refuses that load and reads the token
// from the address instead. Both sides test the same token shape, so a change to one must be made
// to the other.
bool is_hinotes_token(std::string_view token) {
  if (token.size() < 16 || token.size() > 4096) return false;
  for (unsigned char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '=' || c == '-';
    if (!ok) return false;
  }
  return true;
}

HiNotesNavigation hinotes_navigation(std::string_view address, std::string_view current_page,
                                     const HiNotesAddresses& addresses, std::string_view nonce) {
  HiNotesNavigation nav;
  auto to = address_parts(address);
  if (!to) {
    nav.allow = false;
    return nav;
  }
  if (addresses.handover_host.empty() || to->host != ascii_lower(addresses.handover_host)) {
    nav.allow = to->scheme == "https";
    return nav;
  }
  nav.allow = false;
  // A wrong nonce leaves outcome unset, so the sign-in goes on waiting. That differs from an
  // outcome holding no token, set below, which ends it.
  if (!query_has_nonce(to->query, nonce)) return nav;
  auto from = address_parts(current_page);
  auto service = address_parts(addresses.base);
  if (!from || !service || from->origin != service->origin) return nav;
  if (to->scheme == "https" && to->path == "/hinotes/" && is_hinotes_token(to->fragment))
    nav.outcome = std::optional<std::string>(to->fragment);
  else
    nav.outcome = std::optional<std::string>();
  return nav;
}

std::string hinotes_sign_in_page(const HiNotesAddresses& addresses) { return addresses.base + "/login"; }

std::string hinotes_page_script(const HiNotesAddresses& addresses, std::string_view nonce) {
  std::string origin;
  // If the base address cannot be parsed, origin stays empty, no page's origin equals it, and the
  // script returns at once.
  if (auto service = address_parts(addresses.base)) origin = service->origin;
  // Ends in "#" because the script appends the token, which so arrives as the fragment that
  // hinotes_navigation reads.
  const std::string handover = fmt::format("https://{}/hinotes/?n={}#", addresses.handover_host, nonce);
  // The values go in as JSON strings, so nothing in them can change the script.
  return fmt::format(R"JS((function () {{
  var origin = {0};
  var handover = {1};
  if (window.top !== window.self || window.location.origin !== origin) return;
  try {{
    if (window.location.pathname === "/login") window.localStorage.removeItem("accessToken");
  }} catch (e) {{}}
  var sent = false;
  var shape = /^[A-Za-z0-9._=-]{{16,4096}}$/;
  function check() {{
    if (sent) return;
    var token = null;
    try {{ token = window.localStorage.getItem("accessToken"); }} catch (e) {{ return; }}
    if (typeof token === "string" && shape.test(token)) {{
      sent = true;
      window.location.replace(handover + token);
    }}
  }}
  check();
  setInterval(check, 700);
}})();
)JS",
                     json_text(Json(origin)), json_text(Json(handover)));
}

}  // namespace bm::ingest
