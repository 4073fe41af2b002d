// Binds the inq sign-in (window and token) and sign-out commands to their
// steps in src/sources/inq.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "core/events.h"

namespace bm::app {

void bind_inq_commands(Dispatcher& dispatcher, std::shared_ptr<WindowHost> windows);

}  // namespace bm::app
