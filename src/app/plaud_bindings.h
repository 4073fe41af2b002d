// Binds plaud_login_start, which opens the Plaud sign-in window through the
// program's shell, to its handler in src/sources/plaud.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "core/events.h"

namespace bm::app {

void bind_plaud_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
