// The HiNotes sign-in window's run: one window, one nonce, one outcome.
#include "sources/hidock/hinotes_login_command.h"

#include "ingest/handover_address.h"
#include "sources/hidock/hinotes_login.h"
#include "ingest/sign_in_window.h"

namespace bm::ingest {

Result<Json> hidock_login_start(WindowHost& windows, const HiDockCommandEnv& env) {
  const HiNotesAddresses& addresses = env.addresses;
  if (!addresses.configured() || addresses.handover_host.empty()) return fail(AppError::msg(kHiNotesNotConfigured));
  if (focus_open_window(windows, kHiNotesLoginLabel))
    return fail(AppError::msg("Finish signing in in the HiNotes window already open."));
  BM_TRY(std::string nonce, new_handover_nonce());

  WindowRequest request{.label = kHiNotesLoginLabel,
                        .url = hinotes_sign_in_page(addresses),
                        .title = kHiNotesLoginTitle,
                        .width = kHiNotesLoginWidth,
                        .height = kHiNotesLoginHeight,
                        .page_script = PageScript{hinotes_page_script(addresses, nonce), kHiNotesScriptWorld}};
  using Handed = std::optional<std::string>;
  HandOverRule<Handed> rule = [addresses, nonce](const std::string& address, const std::string& current) {
    HiNotesNavigation nav = hinotes_navigation(address, current, addresses, nonce);
    return HandOver<Handed>{nav.allow, std::move(nav.outcome)};
  };
  // The client's cancel hook is the program's stop: it ends the window's wait too.
  auto waited = wait_for_hand_over(windows, std::move(request), std::move(rule), Handed(), env.client.cancelled);
  if (!waited && waited.error().is(ErrorKind::Cancelled)) return fail(std::move(waited).error());
  if (!waited) return fail(AppError::msg("Could not open the HiNotes sign-in window."));
  // No token: the window was closed, or the page handed over a malformed one.
  if (!*waited) return Json(nullptr);
  return hidock_login_token(env, **waited);
}

}  // namespace bm::ingest
