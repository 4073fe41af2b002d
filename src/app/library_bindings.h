// Binds the library view's commands (lists, counts, overview, note detail,
// fields and tags, folders, excerpts, refetch and printing) to their handlers.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "shell/shell.h"

namespace bm::app {

void bind_library_commands(Dispatcher& dispatcher, const std::shared_ptr<shell::Shell>& shell);

}  // namespace bm::app
