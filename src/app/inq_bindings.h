// Binds the inq sign-in (window and token) and sign-out commands to their
// steps in src/sources/inq.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "sources/inq/inq_session.h"

namespace bm::app {

// The session steps' keyring and the build's inq addresses; every sign-in
// request and the sign-in window's wait obey the program's stop.
ingest::InqSessionEnv program_inq_env(const AppState& s);

void bind_inq_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
