// hidock_login_token, hidock_logout, hidock_usb_status and
// hidock_usb_connect. The archive lock is held only for the short database
// steps, never across the network, the keyring or the device.
#include "sources/hidock/hidock_commands.h"

#include "core/log.h"
#include "ingest/guarded_work.h"
#include "sources/hidock/hinotes_login.h"
#include "store/sources.h"
#include "store/text_trim.h"

namespace bm::ingest {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

}  // namespace

// Only whether a recording is running is passed on, not which one.
Json hidock_device_info(const HiDockDeviceState& state) {
  Json o = Json::object();
  o["serial"] = state.serial;
  o["firmware"] = state.firmware;
  o["battery"] = state.battery;
  o["charging"] = state.charging;
  o["recording"] = state.current_recording.has_value();
  return o;
}

// Goes from the cheapest check to the costliest: the token's form, the configured address, then a
// real request. Any failure returns before the source is switched on, leaving its flag as it was.
Result<Json> hidock_login_token(const HiDockCommandEnv& env, std::string_view token_arg) {
  const std::string token(store::trim_unicode_space(token_arg));
  if (!is_hinotes_token(token)) return fail(AppError::msg("That does not look like a HiNotes session token."));
  if (!env.addresses.configured()) return fail(AppError::msg(kHiNotesNotConfigured));
  BM_TRY_STATUS(run_guarded("HiNotes sign-in stopped unexpectedly.", [&]() -> Status {
    BM_TRY(net::HttpClient client, net::HttpClient::create(env.client));
    BM_TRY(Json data, hinotes_request(client, hinotes_list_url(env.addresses.base, {}), token));
    // The page's content is not used; parsing it proves that the answer was a recording list and
    // not some other reply.
    BM_TRY(auto page, parse_hinotes_page(data, 0, false));
    (void)page;
    // Kept only once the service took it, so a refused token never replaces a good one.
    return store::store_secret(*env.secrets, store::Vendor::Hidock, token);
  }));
  // Taken only now that the request and the keyring write are done.
  auto lock = env.db->lock();
  BM_TRY_STATUS(store::set_source_enabled(*lock, kHiNotesSourceId, true));
  logger()->info("signed in to hinotes");
  return Json(nullptr);
}

Result<Json> hidock_logout(const HiDockCommandEnv& env) {
  {
    // The source is switched off first, in its own short hold of the lock. If removing the token
    // then fails, the error is returned but the source stays off.
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::set_source_enabled(*lock, kHiNotesSourceId, false));
  }
  BM_TRY(store::KeychainEntry entry, store::keychain_entry_for_vendor(*env.secrets, store::Vendor::Hidock));
  BM_TRY_STATUS(entry.remove());
  return Json(nullptr);
}

Result<HiDockDeviceState> hidock_device_check(const HiDockUsbEnv& usb) {
  return run_guarded("HiDock device check stopped unexpectedly.", [&]() -> Result<HiDockDeviceState> {
    // Does not wait: when the device is busy the caller gets the message at once. The hold lasts
    // until the lambda returns, so it covers both opening the device and reading its state.
    auto held = usb.lock->try_acquire();
    if (!held)
      return fail(AppError::msg("HiDock is transferring a recording. Try again when the transfer finishes."));
    BM_TRY(auto conn, open_hidock(*usb.bus, usb.clock));
    return read_hidock_device_state(*conn);
  });
}

Result<Json> hidock_usb_status(const HiDockCommandEnv& env) {
  BM_TRY(HiDockDeviceState state, hidock_device_check(env.usb));
  return hidock_device_info(state);
}

Result<Json> hidock_usb_connect(const HiDockCommandEnv& env) {
  // The device is read before the archive lock is taken, and a failed check leaves the source
  // untouched.
  BM_TRY(HiDockDeviceState state, hidock_device_check(env.usb));
  auto lock = env.db->lock();
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY(store::Source source, store::get_source(*lock, kHiDockUsbSourceId));
  // Other settings in the config are kept and only the serial is replaced; a config that is not an
  // object starts over as an empty one.
  Json config = source.config.is_object() ? source.config : Json::object();
  config["serial"] = state.serial;
  BM_TRY_STATUS(store::set_source_config(*lock, kHiDockUsbSourceId, config));
  // Cleared on every connect, even for the same serial, so the next sync does not resume from a
  // place reached earlier. It commits together with the serial and the flag, so a new serial is
  // never paired with an old cursor.
  BM_TRY_STATUS(lock->exec("UPDATE sources SET cursor = NULL WHERE id = 'hi-dock-usb'"));
  BM_TRY_STATUS(store::set_source_enabled(*lock, kHiDockUsbSourceId, true));
  BM_TRY_STATUS(tx.commit());
  logger()->info("hidock recorder connected");
  return hidock_device_info(state);
}

}  // namespace bm::ingest
