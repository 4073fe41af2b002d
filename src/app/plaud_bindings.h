// Binds plaud_login_start, which opens the Plaud sign-in window through the
// program's shell, to its handler in src/sources/plaud.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "sources/plaud/plaud_login_command.h"

namespace bm::app {

// The sign-in's keyring, archive and the build's addresses; the window's
// wait obeys the program's stop.
ingest::PlaudLoginEnv program_plaud_env(const AppState& s);

void bind_plaud_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
