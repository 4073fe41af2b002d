// Binds the export view's commands to their handlers in src/export.
#pragma once

#include "app/dispatcher.h"

namespace bm::app {

void bind_export_commands(Dispatcher& dispatcher);

}  // namespace bm::app
