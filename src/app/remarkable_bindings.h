// Binds the reMarkable cloud's pairing and sending commands, and the
// commands of the tablet over USB, to their handlers in src/sources/remarkable.
#pragma once

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "sources/remarkable/remarkable_commands.h"

namespace bm::app {

// Pairing's and sending's keyring, helper, data folder, the build's cloud
// addresses and the one set of notes being sent; every request to the cloud
// and the helper's typesetting obey the program's stop.
ingest::RemarkableCommandEnv program_remarkable_env(const AppState& s);

void bind_remarkable_commands(Dispatcher& dispatcher);

}  // namespace bm::app
