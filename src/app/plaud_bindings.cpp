// plaud_login_start with the program's keyring, archive and the build's Plaud
// addresses.
#include "app/plaud_bindings.h"

#include "app/command_binding.h"
#include "store/secrets.h"

namespace bm::app {

ingest::PlaudLoginEnv program_plaud_env(const AppState& s) {
  ingest::PlaudLoginEnv env;
  env.db = s.archive;
  env.secrets = store::system_secret_store();
  env.stopped = jobs::WorkerStop::asker(s.stop);
  return env;
}

// Sign-ins wait on the service: long waits.
void bind_plaud_commands(Dispatcher& d, std::shared_ptr<WindowHost> windows) {
  bind_checked(d, "plaud_login_start", with_state([windows](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::plaud_login_start(*windows, program_plaud_env(s));
               }),
               Wait::Long);
}

}  // namespace bm::app
