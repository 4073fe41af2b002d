// hidock_login_start: signs the user in to HiNotes by opening the service's
// own sign-in page in a window of the program. The page script hands the
// session token over through a reserved address the window intercepts; the
// token then goes through the same check as a pasted one (hidock_login_token)
// before it is kept and the HiNotes source switched on.
#pragma once

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "sources/hidock/hidock_commands.h"

namespace bm::ingest {

inline constexpr const char* kHiNotesLoginLabel = "hinotes-login";
inline constexpr const char* kHiNotesLoginTitle = "Sign in to HiNotes";
inline constexpr int kHiNotesLoginWidth = 600;
inline constexpr int kHiNotesLoginHeight = 760;
// The script world the page script runs in, apart from the page's own.
inline constexpr const char* kHiNotesScriptWorld = "brindlemoor-hinotes-sign-in";

// Opens the sign-in window on the service's "/login" page and waits, without
// a time limit, for its one outcome. A handed-over token is checked and kept
// as hidock_login_token does; the window closing, or a hand-over without a
// well-formed token, answers null and changes nothing. A second call while
// the window is open focuses it and fails with "Finish signing in in the
// HiNotes window already open.". Runs as a task: it blocks its thread while
// the window is open.
Result<Json> hidock_login_start(WindowHost& windows, const HiDockCommandEnv& env);

}  // namespace bm::ingest
