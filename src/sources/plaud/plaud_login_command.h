// plaud_login_start: signs the user in to the Plaud cloud by opening the web
// app's own sign-in page in a window of the program. A page script watches
// the page's storage and hands the token over through a reserved address the
// window intercepts; the token is stored and the Plaud source switched on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"
#include "sources/plaud/plaud_adapter.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::ingest {

inline constexpr const char* kPlaudLoginLabel = "plaud-login";
inline constexpr const char* kPlaudLoginTitle = "Sign in to Plaud";
inline constexpr int kPlaudLoginWidth = 480;
inline constexpr int kPlaudLoginHeight = 720;
// The script world the page script runs in, apart from the page's own.
inline constexpr const char* kPlaudScriptWorld = "brindlemoor-plaud-sign-in";
inline constexpr const char* kPlaudTokenNotFound =
    "Signed in to Plaud, but the sign-in token was not where Brindlemoor looked for it. Plaud may "
    "have changed where it keeps it.";

struct PlaudLoginEnv {
  store::ArchiveDbPtr db;
  std::shared_ptr<store::SecretStore> secrets;
  PlaudAddresses addresses = default_plaud_addresses();
  // The program's stop, asked while the window waits: true closes it (Cancelled).
  std::function<bool()> stopped;
};

// The page script as the program embeds it (a function expression).
std::string_view plaud_page_script_source();
// The script to run in the window: the source applied to the window's
// origins, hand-over host and nonce.
std::string plaud_page_script(const PlaudAddresses& addresses, std::string_view nonce);

// Opens the sign-in window and waits, without a time limit, until a hand-over
// arrives, the window goes or the program stops (Cancelled). Null when the
// user signed in, closed the window, or the window was already open (it is
// focused); otherwise the error. Runs as a task: it blocks its thread while the window is open.
Result<Json> plaud_login_start(WindowHost& windows, const PlaudLoginEnv& env);

}  // namespace bm::ingest
