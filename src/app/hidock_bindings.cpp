// hidock_login_start, hidock_login_token, hidock_logout, hidock_usb_status and
// hidock_usb_connect with the program's keyring and windows, the HiNotes
// address of this build and the process's one USB recorder lock.
#include "app/hidock_bindings.h"

#include "app/command_binding.h"
#include "sources/hidock/hinotes_login_command.h"
#include "store/secrets.h"

namespace bm::app {

ingest::HiDockCommandEnv program_hidock_env(const AppState& s) {
  ingest::HiDockCommandEnv env;
  env.db = s.archive;
  env.secrets = store::system_secret_store();
  env.client.cancelled = jobs::WorkerStop::asker(s.stop);
  return env;
}

// Sign-ins and device checks wait on the service or the recorder: long waits.
void bind_hidock_commands(Dispatcher& d, std::shared_ptr<WindowHost> windows) {
  bind_checked(d, "hidock_login_start", with_state([windows](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::hidock_login_start(*windows, program_hidock_env(s));
               }),
               Wait::Long);
  bind_checked(d, "hidock_login_token", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto token, c.text("token"));
                 return ingest::hidock_login_token(program_hidock_env(s), token);
               }),
               Wait::Long);
  bind_checked(d, "hidock_logout", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::hidock_logout(program_hidock_env(s));
               }));
  bind_checked(d, "hidock_usb_status", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::hidock_usb_status(program_hidock_env(s));
               }),
               Wait::Long);
  bind_checked(d, "hidock_usb_connect", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::hidock_usb_connect(program_hidock_env(s));
               }),
               Wait::Long);
}

}  // namespace bm::app
