// Binds the HiDock commands (HiNotes sign-in window and token, sign-out, the
// recorder on the cable) to their handlers in src/sources/hidock; the sign-in
// window opens through `windows`.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "core/events.h"

namespace bm::app {

void bind_hidock_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
