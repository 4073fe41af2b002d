// The inq sign-in hand-off, the window's navigation rules and script, and
// the sign-in and sign-out steps.
#include "sources/inq/inq_login.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/guarded_work.h"
#include "ingest/handover_address.h"
#include "ingest/sign_in_window.h"
#include "jobs/queue.h"
#include "store/sources.h"

namespace bm::ingest {

namespace {

constexpr std::string_view kInqSourceId = "inq";

// Gives 0 to 15, or -1 for a character that is no hex digit, which the decoder uses as its refusal
// mark.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" must be followed by two hex digits; "+" stays as it is.
std::optional<std::string> strict_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A digit past the end of the text counts as -1, so a trailing "%" or "%4" is refused instead
    // of read beyond the view. "%7B" gives 7 and 11, and 7 * 16 + 11 = 123 is "{".
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Returns the decoded text itself once it is known to be a JSON object; its members are checked
// later by parse_inq_session. The fragment bound is three times the text bound (3 * 32,768 =
// 98,304) because percent-encoding turns one byte into at most three.
std::optional<std::string> handoff_text(const AddressParts& to) {
  // No fragment and an empty one alike hold no JSON object.
  if (to.scheme != "https" || to.path != "/inq/" || to.fragment.empty()) return std::nullopt;
  if (to.fragment.size() > kMaxInqHandoffFragment) return std::nullopt;
  auto decoded = strict_percent_decode(to.fragment);
  if (!decoded || decoded->size() > kMaxInqSessionText) return std::nullopt;
  auto parsed = parse_json_strict(*decoded);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return decoded;
}

}  // namespace

InqNavigation inq_navigation(std::string_view address, std::string_view current_page,
                             const InqAddresses& addresses, std::string_view nonce) {
  InqNavigation nav;
  auto to = address_parts(address);
  // An address that cannot be taken apart is refused, and the wait goes on.
  if (!to) {
    nav.allow = false;
    return nav;
  }
  if (addresses.handoff_host.empty() || to->host != ascii_lower(addresses.handoff_host)) {
    nav.allow = to->scheme == "https";
    return nav;
  }
  // From here on the address is never loaded; the remaining checks decide only whether the wait
  // ends and with what.
  nav.allow = false;
  // Only the window's own page, on the web app, may end the wait.
  auto from = address_parts(current_page);
  auto web_app = address_parts(addresses.web_app);
  if (!query_has_nonce(to->query, nonce) || !from || !web_app || from->origin != web_app->origin) return nav;
  // Set before the hand-off is read, so a malformed one still ends the wait, with nothing to
  // deliver, instead of leaving the caller waiting.
  nav.ends_wait = true;
  nav.handoff = handoff_text(*to);
  return nav;
}

// The mark in sessionStorage outlives page loads in the window, so old tokens are cleared on the
// first load only and those of a fresh sign-in stay for check to find. Keys are gathered before
// removal because removing one shifts the indexes of the rest. handedOver keeps the timer from
// handing over twice. Doubled braces are fmt's escape for one brace in the script.
std::string inq_login_script(const InqAddresses& addresses, std::string_view nonce) {
  auto web_app = address_parts(addresses.web_app);
  std::string origin = web_app ? web_app->origin : std::string();
  // The tokens follow the "#" because a browser does not send a fragment to a server.
  // encodeURIComponent writes a space as %20 and "+" as %2B, which is why the decoder can leave
  // "+" alone.
  std::string handoff = fmt::format("https://{}/inq/?n={}#", addresses.handoff_host, nonce);
  // Values go in as JSON string literals, so no address can break out of them.
  return fmt::format(R"JS((function () {{
  if (window.top !== window.self) return;
  if (window.location.origin !== {origin}) return;
  var prefix = "CognitoIdentityServiceProvider." + {client} + ".";
  var clear = function () {{
    var doomed = [];
    for (var i = 0; i < window.localStorage.length; i++) {{
      var key = window.localStorage.key(i);
      if (key && key.indexOf(prefix) === 0) doomed.push(key);
    }}
    doomed.forEach(function (key) {{ window.localStorage.removeItem(key); }});
  }};
  if (!window.sessionStorage.getItem("brindlemoor-inq-login-started")) {{
    window.sessionStorage.setItem("brindlemoor-inq-login-started", "1");
    clear();
  }}
  var handedOver = false;
  var check = function () {{
    if (handedOver) return;
    var user = window.localStorage.getItem(prefix + "LastAuthUser");
    if (!user) return;
    var idToken = window.localStorage.getItem(prefix + user + ".idToken");
    var refreshToken = window.localStorage.getItem(prefix + user + ".refreshToken");
    if (!idToken || !refreshToken) return;
    handedOver = true;
    var text = encodeURIComponent(JSON.stringify({{ idToken: idToken, refreshToken: refreshToken }}));
    clear();
    window.location.replace({handoff} + text);
  }};
  check();
  window.setInterval(check, 700);
}})();
)JS",
                     fmt::arg("origin", json_text(Json(origin))), fmt::arg("client", json_text(Json(kInqClientId))),
                     fmt::arg("handoff", json_text(Json(handoff))));
}

Status inq_sign_in(store::ArchiveDb& db, const InqSessionEnv& env, std::string_view text) {
  // The check talks to the network, so the database lock is taken only after it. The source is
  // switched on only when a session has been stored.
  BM_TRY_STATUS(run_guarded("inq sign-in stopped unexpectedly.", [&] { return check_and_store_inq_session(env, text); }));
  auto lock = db.lock();
  return store::set_source_enabled(*lock, kInqSourceId, true);
}

Result<Json> inq_login_start(WindowHost& windows, store::ArchiveDb& db, const InqSessionEnv& env) {
  const InqAddresses& addresses = env.addresses;
  BM_TRY_STATUS(require_inq_configured(addresses));
  if (addresses.handoff_host.empty()) return fail(AppError::msg(kInqNotConfigured));
  if (focus_open_window(windows, kInqLoginWindow))
    return fail(AppError::msg("Finish signing in in the inq window already open."));
  // Each window gets its own nonce, so a hand-off address made for an earlier window does not
  // match this one.
  BM_TRY(std::string nonce, new_handover_nonce());
  WindowRequest request{.label = kInqLoginWindow,
                        .url = addresses.web_app,
                        .title = kInqLoginTitle,
                        .width = kInqLoginWidth,
                        .height = kInqLoginHeight,
                        .page_script = PageScript{inq_login_script(addresses, nonce), kInqScriptWorld}};
  using Handed = std::optional<std::string>;
  // The addresses and the nonce are captured by value, so the rule does not depend on this
  // function's locals while the window calls it.
  HandOverRule<Handed> rule = [addresses, nonce](const std::string& address, const std::string& current) {
    InqNavigation nav = inq_navigation(address, current, addresses, nonce);
    HandOver<Handed> step{nav.allow, std::nullopt};
    // The outcome has two levels: an empty outer optional means keep waiting, while a filled outer
    // one around an empty inner one means the wait is over and nothing usable came.
    if (nav.ends_wait) step.outcome.emplace(std::move(nav.handoff));
    return step;
  };
  // The sign-in client's cancel hook is the program's stop: it ends the window's wait too.
  auto waited = wait_for_hand_over(windows, std::move(request), std::move(rule), Handed(), env.auth_client.cancelled);
  // Cancelled is passed on unchanged so that callers can tell the program's stop from a window
  // that failed to open.
  if (!waited && waited.error().is(ErrorKind::Cancelled)) return fail(std::move(waited).error());
  if (!waited) return fail(AppError::msg("Could not open the inq sign-in window."));
  Handed handed = std::move(*waited);
  if (!handed) return Json(nullptr);
  BM_TRY_STATUS(inq_sign_in(db, env, *handed));
  return Json(nullptr);
}

Status inq_sign_out(store::ArchiveDb& db, const InqSessionEnv& env) {
  {
    // This block ends before the session is deleted, because the deletion may have to wait for a
    // renewal holding the session lock, and the database should not stay locked meanwhile.
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY(auto jobs, jobs::list_active_jobs(*lock));
    // The list covers the active jobs of other sources too, and those are left alone.
    for (const auto& job : jobs)
      if (job.source_id == kInqSourceId) BM_TRY_STATUS(jobs::cancel_job_row(*lock, job.id));
    BM_TRY_STATUS(store::set_source_enabled(*lock, kInqSourceId, false));
    BM_TRY_STATUS(tx.commit());
  }
  // Reached only after the commit, so jobs are cancelled and the source is off before the session
  // goes.
  return run_guarded("inq sign-out stopped unexpectedly.", [&] { return delete_inq_session(env); });
}

}  // namespace bm::ingest
