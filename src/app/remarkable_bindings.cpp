// remarkable_pair, remarkable_unpair and remarkable_send with the program's
// keyring, helper, data folder and the one set of notes being sent; the four
// commands of the tablet over USB with the program's keyring.
#include "app/remarkable_bindings.h"

#include "app/command_binding.h"
#include "sources/remarkable/remarkable_usb_commands.h"
#include "store/data_dir.h"
#include "store/secrets.h"

namespace bm::app {

namespace {

// The program's stop (the workers' flag): set at the end of headless input
// and when the last window closes, before running commands are waited for.
std::shared_ptr<const std::atomic<bool>> program_stop(const AppState& s) {
  return std::shared_ptr<const std::atomic<bool>>(s.stop, &s.stop->flag());
}

}  // namespace

ingest::RemarkableCommandEnv program_remarkable_env(const AppState& s) {
  static auto in_flight = std::make_shared<ingest::SendsInFlight>();
  ingest::RemarkableCommandEnv env;
  env.db = s.archive;
  env.media_folder = s.media_folder;
  env.secrets = store::system_secret_store();
  env.helper = store::locate_helper_program();
  env.data_dir = [] { return store::resolve_data_dir(); };
  env.in_flight = in_flight;
  env.stop = program_stop(s);
  return env;
}

namespace {

ingest::RemarkableUsbCommandEnv program_usb_env(const AppState& s) {
  ingest::RemarkableUsbCommandEnv env;
  env.db = s.archive;
  env.secrets = store::system_secret_store();
  env.stop = program_stop(s);
  return env;
}

}  // namespace

// Pairing, sending and the tablet checks wait on the network: long waits.
void bind_remarkable_commands(Dispatcher& d) {
  bind_checked(d, "remarkable_pair", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto code, c.text("code"));
                 return ingest::remarkable_pair(program_remarkable_env(s), code);
               }),
               Wait::Long);
  bind_checked(d, "remarkable_unpair", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::remarkable_unpair(program_remarkable_env(s));
               }));
  bind_checked(d, "remarkable_send", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 return ingest::remarkable_send(program_remarkable_env(s), doc);
               }),
               Wait::Long);
  bind_checked(d, "remarkable_usb_status", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::read_tablet_status(program_usb_env(s));
               }),
               Wait::Long);
  bind_checked(d, "remarkable_usb_set_address", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto address, c.text("address"));
                 return ingest::remarkable_usb_set_address(program_usb_env(s), address);
               }));
  bind_checked(d, "remarkable_usb_connect", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto password, c.text("password"));
                 BM_TRY(auto address, c.opt_text("address"));
                 return ingest::remarkable_usb_connect(program_usb_env(s), password, address);
               }),
               Wait::Long);
  bind_checked(d, "remarkable_usb_forget", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return ingest::remarkable_usb_forget(program_usb_env(s));
               }),
               Wait::Long);
}

}  // namespace bm::app
