// The Plaud sign-in window's run: one window, one nonce, one outcome.
#include "sources/plaud/plaud_login_command.h"

#include "core/log.h"
#include "core/utf8.h"
#include "sources/plaud/plaud_login.h"
#include "ingest/sign_in_window.h"
#include "store/sources.h"
#include "store/url_parse.h"

#ifndef BM_PLAUD_SCRIPT_FILE
#error "BM_PLAUD_SCRIPT_FILE names the page script to embed"
#endif

// The script is assembled into read-only data, so the program runs exactly
// the file the tests load.
__asm__(".section .rodata\n"
        ".global bm_plaud_page_script_start\n"
        "bm_plaud_page_script_start:\n"
        ".incbin \"" BM_PLAUD_SCRIPT_FILE "\"\n"
        ".global bm_plaud_page_script_end\n"
        "bm_plaud_page_script_end:\n"
        ".previous\n");
// Both names are bare labels around the embedded bytes. Declaring them as arrays makes each name
// stand for its address; the contents carry no length and no closing NUL.
extern "C" const char bm_plaud_page_script_start[];
extern "C" const char bm_plaud_page_script_end[];

namespace bm::ingest {

std::string_view plaud_page_script_source() {
  // The length comes from the distance between the labels, so the view must not be passed on as a
  // C string. It stays valid for the whole run.
  return std::string_view(bm_plaud_page_script_start,
                          static_cast<size_t>(bm_plaud_page_script_end - bm_plaud_page_script_start));
}

// Builds "(source)({config}, window);", a call of the embedded function expression. Origins and
// host are lower-cased here just as plaud_navigation lower-cases them for its comparisons.
std::string plaud_page_script(const PlaudAddresses& addresses, std::string_view nonce) {
  Json origins = Json::array();
  for (const auto& origin : addresses.web_origins) origins.push_back(ascii_lower(origin));
  Json config = Json::object();
  config["origins"] = std::move(origins);
  config["handoverHost"] = ascii_lower(addresses.handover_host);
  config["nonce"] = std::string(nonce);
  std::string script;
  // 256 is spare room for the config and the brackets; longer text only costs another allocation.
  script.reserve(plaud_page_script_source().size() + 256);
  script += "(";
  script += plaud_page_script_source();
  script += ")(";
  script += json_text(config);
  script += ", window);";
  return script;
}

Result<Json> plaud_login_start(WindowHost& windows, const PlaudLoginEnv& env) {
  const PlaudAddresses& addresses = env.addresses;
  if (addresses.sign_in_page.empty() || addresses.web_origins.empty() || addresses.handover_host.empty())
    return fail(AppError::msg(kPlaudNotConfigured));
  if (!store::parse_url(addresses.sign_in_page))
    return fail(AppError::msg("the Plaud sign-in address is not a URL"));
  // Made anew for each call and given to both the page script and the rule below, which must agree
  // or no hand-over would count.
  BM_TRY(std::string nonce, new_plaud_nonce());

  WindowRequest request{.label = kPlaudLoginLabel,
                        .url = addresses.sign_in_page,
                        .title = kPlaudLoginTitle,
                        .width = kPlaudLoginWidth,
                        .height = kPlaudLoginHeight,
                        .page_script = PageScript{plaud_page_script(addresses, nonce), kPlaudScriptWorld}};
  // Captures copies of the addresses and the nonce, so the rule does not lean on this function's
  // locals or on env.
  HandOverRule<PlaudOutcome> rule = [addresses, nonce](const std::string& address, const std::string& current) {
    PlaudNavigation nav = plaud_navigation(address, current, addresses, nonce);
    return HandOver<PlaudOutcome>{nav.allow, std::move(nav.outcome)};
  };
  // Closed is also what an already open window's second call hears at once:
  // it was focused, and this call answers null.
  auto waited = wait_for_hand_over(windows, std::move(request), std::move(rule),
                                   PlaudOutcome{PlaudOutcomeKind::Closed, {}}, env.stopped);
  // Cancelled goes back unchanged and must be tested before the general case, which wraps the
  // failure in a new message and would hide from the caller that the program was stopping.
  if (!waited && waited.error().is(ErrorKind::Cancelled)) return fail(std::move(waited).error());
  if (!waited)
    return fail(AppError::msg(fmt::format("could not open the Plaud sign-in window: {}", waited.error().message())));
  PlaudOutcome outcome = std::move(*waited);
  switch (outcome.kind) {
    case PlaudOutcomeKind::Closed:
      return Json(nullptr);
    case PlaudOutcomeKind::NoToken:
      return fail(AppError::msg(kPlaudTokenNotFound));
    case PlaudOutcomeKind::Token:
      break;
  }
  // The token is stored before the source is switched on, so a failure here leaves the source
  // setting untouched.
  BM_TRY_STATUS(store::store_secret(*env.secrets, store::Vendor::Plaud, outcome.token));
  {
    // The inner block limits the database lock to this one setting.
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::set_source_enabled(*lock, store::to_text(store::SourceKind::Plaud), true));
  }
  log::get("brindlemoor.ingest")->info("signed in to Plaud");
  return Json(nullptr);
}

}  // namespace bm::ingest
