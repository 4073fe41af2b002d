// Binds the HiDock commands (HiNotes token, sign-out, the recorder on the
// cable) to their handlers in src/ingest.
#pragma once

#include "app/dispatcher.h"

namespace bm::app {

void bind_hidock_commands(Dispatcher& dispatcher);

}  // namespace bm::app
