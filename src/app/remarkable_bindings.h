// Binds the reMarkable cloud's pairing and sending commands, and the
// commands of the tablet over USB, to their handlers in src/sources/remarkable.
#pragma once

#include "app/dispatcher.h"

namespace bm::app {

void bind_remarkable_commands(Dispatcher& dispatcher);

}  // namespace bm::app
