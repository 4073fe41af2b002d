// The composition root: which pieces of each subsystem the program is built
// with, handed to the setup sequence and bound to command names.
#pragma once

#include <memory>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "shell/shell.h"

namespace bm::app {

// The setup hooks of every subsystem built into this program.
SetupHooks program_setup_hooks(const std::shared_ptr<shell::Shell>& shell);

// Binds every command whose handler is built into this program.
void bind_program_commands(Dispatcher& dispatcher, const std::shared_ptr<shell::Shell>& shell);

}  // namespace bm::app
