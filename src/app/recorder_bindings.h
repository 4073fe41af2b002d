// Binds the recorder, Quick Add and narration commands to their handlers in
// src/audio and app/quick_add.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "shell/shell.h"

namespace bm::app {

void bind_recorder_commands(Dispatcher& dispatcher, const std::shared_ptr<shell::Shell>& shell);

}  // namespace bm::app
