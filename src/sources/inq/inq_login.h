// Signing in to inq and out again: the sign-in window (its navigation
// decision, its page script, and the command that opens it and waits for the
// one outcome its handlers send), and the commands' steps around the session
// operations (inq_session.h).
//
// The hand-off address is "https://{hand-off host}/inq/?n={nonce}#{tokens}".
// The host never resolves: the navigation handler takes the address and
// refuses to load it. Only an address carrying this window's nonce, asked
// for while the web app's own page shows, may end the wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "sources/inq/inq_session.h"
#include "store/archive_db.h"

namespace bm::ingest {

inline constexpr const char* kInqLoginWindow = "inq-login";
inline constexpr const char* kInqLoginTitle = "Sign in to inq";
inline constexpr int kInqLoginWidth = 600;
inline constexpr int kInqLoginHeight = 760;
inline constexpr size_t kMaxInqHandoffFragment = 98'304;
// The script world the page script runs in, apart from the page's own.
inline constexpr const char* kInqScriptWorld = "brindlemoor-inq-sign-in";

struct InqNavigation {
  bool allow = true;
  bool ends_wait = false;                // send the window's one outcome
  std::optional<std::string> handoff;    // what it delivers, when it ends the wait
};

// What the sign-in window does with `address` while `current_page` shows.
// The hand-off host is always refused; it ends the wait only with the nonce
// from a page of the web app, delivering the decoded fragment when the
// address is https, its path exactly "/inq/", the fragment at most 98,304
// bytes, strictly percent-decoded ("+" kept) to at most 32,768 bytes of a
// JSON object, and nothing otherwise. Any other address loads when https.
InqNavigation inq_navigation(std::string_view address, std::string_view current_page,
                             const InqAddresses& addresses, std::string_view nonce);

// The main-frame script of the sign-in window: on the web app's origin it
// clears the identity provider's stored tokens once per window, then every
// 700 ms looks for a signed-in user's two tokens and hands them over.
std::string inq_login_script(const InqAddresses& addresses, std::string_view nonce);

// The sign-in check of a handed-in or handed-over text, then the source
// "inq" switched on. A defect inside the check: Msg "inq sign-in stopped
// unexpectedly.". The check's errors are returned unchanged.
Status inq_sign_in(store::ArchiveDb& db, const InqSessionEnv& env, std::string_view text);

// Opens the sign-in window on the web app and waits, without a time limit,
// for its one outcome: a hand-off goes through inq_sign_in; the window
// closing, or a malformed hand-off, answers null and stores nothing. A
// second call while the window is open focuses it and fails with "Finish
// signing in in the inq window already open.".
Result<Json> inq_login_start(WindowHost& windows, store::ArchiveDb& db, const InqSessionEnv& env);

// Cancels every queued or running job of the source "inq" and switches it
// off in one transaction (a failure rolls back and keeps the session), then
// deletes the kept session. A defect inside the deletion: Msg "inq sign-out
// stopped unexpectedly.".
Status inq_sign_out(store::ArchiveDb& db, const InqSessionEnv& env);

}  // namespace bm::ingest
