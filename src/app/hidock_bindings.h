// Binds the HiDock commands (HiNotes sign-in window and token, sign-out, the
// recorder on the cable) to their handlers in src/sources/hidock; the sign-in
// window opens through `windows`.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "core/events.h"
#include "sources/hidock/hidock_commands.h"

namespace bm::app {

// The commands' keyring, archive and the build's HiNotes address; every
// request to HiNotes and the sign-in window's wait obey the program's stop.
ingest::HiDockCommandEnv program_hidock_env(const AppState& s);

void bind_hidock_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
