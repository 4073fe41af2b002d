// Binds the commands that bring outside material in by hand: dropped paths
// and a pasted podcast address.
#pragma once

#include "app/dispatcher.h"

namespace bm::app {

void bind_import_commands(Dispatcher& dispatcher);

}  // namespace bm::app
