// Wiring of subsystems into setup and the command table.
#include "app/compose.h"

#include "store/backup_exclusion.h"

namespace bm::app {

SetupHooks program_setup_hooks(const std::shared_ptr<shell::Shell>& shell) {
  SetupHooks hooks;
  hooks.set_backup_exclusion = [](bool exclude) { return store::set_backup_exclusion(exclude); };
  return hooks;
}

void bind_program_commands(Dispatcher& dispatcher, const std::shared_ptr<shell::Shell>& shell) {
  (void)dispatcher;
  (void)shell;
}

}  // namespace bm::app
