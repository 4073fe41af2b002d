// inq_login_start, inq_login_session and inq_logout with the build's inq addresses and the
// program's keyring.
#include "app/inq_bindings.h"

#include "app/command_binding.h"
#include "sources/inq/inq_login.h"
#include "store/secrets.h"

namespace bm::app {

// Builds a fresh session environment for each inq command and hands it to the matching step
// together with the archive. The environment starts from the defaults over the system secret
// store; its auth client's cancel check is then pointed at the program's stop, so one stop reaches
// sign-in and sign-out alike. The token sign-in and the sign-out answer null on success, while the
// window sign-in passes on its step's own Json.
ingest::InqSessionEnv program_inq_env(const AppState& s) {
  auto env = ingest::default_inq_session_env(store::system_secret_store());
  env.auth_client.cancelled = jobs::WorkerStop::asker(s.stop);
  return env;
}

// Sign-ins wait on the service: long waits.
void bind_inq_commands(Dispatcher& d, std::shared_ptr<WindowHost> windows) {
  bind_checked(d, "inq_login_start", with_state([windows](CommandCall&, AppState& s) -> Result<Json> {
                 auto env = program_inq_env(s);
                 return ingest::inq_login_start(*windows, *s.archive, env);
               }),
               Wait::Long);
  bind_checked(d, "inq_login_session", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto token, c.text("token"));
                 auto env = program_inq_env(s);
                 BM_TRY_STATUS(ingest::inq_sign_in(*s.archive, env, token));
                 return Json(nullptr);
               }),
               Wait::Long);
  bind_checked(d, "inq_logout", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 auto env = program_inq_env(s);
                 BM_TRY_STATUS(ingest::inq_sign_out(*s.archive, env));
                 return Json(nullptr);
               }),
               Wait::Long);
}

}  // namespace bm::app
