// The commands of the settings view that set up both HiDock sources: a
// pasted HiNotes session token checked against the service before it is
// kept, signing out, and reading or connecting the recorder on the cable.
// Switching either source on switches the other off.
#pragma once

#include <memory>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "sources/hidock/hidock_usb_adapter.h"
#include "sources/hidock/hinotes_adapter.h"
#include "store/archive_db.h"
#include "store/secrets.h"

namespace bm::ingest {

struct HiDockCommandEnv {
  store::ArchiveDbPtr db;
  std::shared_ptr<store::SecretStore> secrets;
  HiNotesAddresses addresses = default_hinotes_addresses();
  // The program sets the cancel hook to its stop, which also ends the
  // sign-in window's wait.
  net::ClientOptions client = HiNotesAdapter::hinotes_client_options();
  HiDockUsbEnv usb = program_hidock_usb_env();
};

// {"serial","firmware","battery","charging","recording"} in that order.
Json hidock_device_info(const HiDockDeviceState& state);

// Trims the token, checks its shape, reads recordings page 0 with it, and
// only then stores it and switches "hi-dock" on. Answers null.
Result<Json> hidock_login_token(const HiDockCommandEnv& env, std::string_view token);
// Switches "hi-dock" off and forgets the token (a missing one counts as
// forgotten). Answers null.
Result<Json> hidock_logout(const HiDockCommandEnv& env);
// Reads the recorder without waiting for the device lock: while a transfer
// holds it, "HiDock is transferring a recording. ...". The listing cache is
// not touched.
Result<HiDockDeviceState> hidock_device_check(const HiDockUsbEnv& usb);
// The device check's answer as a device info object.
Result<Json> hidock_usb_status(const HiDockCommandEnv& env);
// The device check, then in one transaction: "serial" in the USB source's
// config, its cursor cleared, the source switched on.
Result<Json> hidock_usb_connect(const HiDockCommandEnv& env);

}  // namespace bm::ingest
