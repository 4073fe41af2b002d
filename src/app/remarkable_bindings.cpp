// remarkable_pair, remarkable_unpair and remarkable_send with the program's
// keyring, helper, data folder and the one set of notes being sent.
#include "app/remarkable_bindings.h"

#include "app/command_binding.h"
#include "ingest/remarkable_commands.h"
#include "store/data_dir.h"
#include "store/secrets.h"

namespace bm::app {

namespace {

ingest::RemarkableCommandEnv program_remarkable_env(const AppState& s) {
  static auto in_flight = std::make_shared<ingest::SendsInFlight>();
  ingest::RemarkableCommandEnv env;
  env.db = s.archive;
  env.media_folder = s.media_folder;
  env.secrets = store::system_secret_store();
  env.helper = store::locate_helper_program();
  env.data_dir = [] { return store::resolve_data_dir(); };
  env.in_flight = in_flight;
  return env;
}

}  // namespace

void bind_remarkable_commands(Dispatcher& d) {
  bind_checked(d, "remarkable_pair", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto code, c.text("code"));
                 return ingest::remarkable_pair(program_remarkable_env(s), code);
               }));
  bind_checked(d, "remarkable_unpair", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::remarkable_unpair(program_remarkable_env(s));
               }));
  bind_checked(d, "remarkable_send", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 return ingest::remarkable_send(program_remarkable_env(s), doc);
               }));
}

}  // namespace bm::app
