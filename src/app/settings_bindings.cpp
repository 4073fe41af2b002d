/*
 * Connects the settings view's commands, by name, to the functions in bm::settings and turns their
 * results into JSON replies. Each handler reads its arguments first, and the first one that fails
 * to read ends the command with that error before anything is changed. Handlers that need the
 * archive, the media folder or the program's stop are wrapped in with_state; the others work on
 * the system secret store alone. Commands with nothing to report answer null.
 */
#include "app/settings_bindings.h"

#include "app/command_binding.h"
#include "sources/inq/inq_session.h"
#include "settings/endpoint_check.h"
#include "settings/key_commands.h"
#include "settings/settings_commands.h"
#include "settings/storage_commands.h"
#include "store/data_dir.h"
#include "store/secrets.h"

namespace bm::app {

namespace {

// A successful Status carries no value, so the reply is an explicit JSON null; a failure passes
// its error on unchanged.
Result<Json> null_or_error(Status s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

// The secret store is fetched anew in each call and not captured, so these handlers hold nothing
// between calls.
void bind_key_commands(Dispatcher& d) {
  bind_checked(d, "key_presence", [](CommandCall&) -> Result<Json> {
    return settings::key_presence(*store::system_secret_store());
  });
  bind_checked(d, "key_set", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto vendor, c.named<store::Vendor>("vendor", store::vendor_from_json));
    BM_TRY(auto key, c.text("key"));
    return null_or_error(settings::key_set(*store::system_secret_store(), vendor, key));
  });
  bind_checked(d, "key_clear", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto vendor, c.named<store::Vendor>("vendor", store::vendor_from_json));
    // Kept in a local because the callback needs the same store that key_clear works on. The
    // callback captures by reference, so it is valid only until key_clear returns and must not be
    // kept for later.
    auto secrets = store::system_secret_store();
    return null_or_error(settings::key_clear(*secrets, vendor, [&] {
      return ingest::delete_inq_session(ingest::default_inq_session_env(secrets));
    }));
  });
  bind_checked(d, "endpoint_key_set", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto id, c.text("endpointId"));
    BM_TRY(auto base_url, c.text("baseUrl"));
    BM_TRY(auto key, c.text("key"));
    return null_or_error(settings::endpoint_key_set(*store::system_secret_store(), id, base_url, key));
  });
  bind_checked(d, "endpoint_key_clear", [](CommandCall& c) -> Result<Json> {
    BM_TRY(auto id, c.text("endpointId"));
    return null_or_error(settings::endpoint_key_clear(*store::system_secret_store(), id));
  });
  // Needs the state, unlike the other key commands, because the archive is consulted as well as
  // the secret store.
  bind_checked(d, "endpoint_key_presence", with_state([](CommandCall&, AppState& s) {
                 return settings::endpoint_key_presence(*s.archive, *store::system_secret_store());
               }));
}

}  // namespace

// The callback is copied into the settings_set handler, which runs after this function has
// returned.
void bind_settings_commands(Dispatcher& d, std::function<void(store::ArchiveDbPtr)> reinstall_embedder) {
  bind_checked(d, "settings_get", with_state([](CommandCall&, AppState& s) { return settings::settings_get(*s.archive); }));
  bind_checked(d, "settings_set", with_state([reinstall_embedder](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto incoming, c.named<store::Settings>("settings", store::settings_from_json));
                 auto archive = s.archive;
                 return settings::settings_set(*archive, std::move(incoming), [&] {
                   // An empty callback is skipped, since calling an empty std::function throws.
                   if (reinstall_embedder) reinstall_embedder(archive);
                 });
               }));
  bind_checked(d, "source_card_set_expanded", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto card, c.text("cardId"));
                 BM_TRY(bool expanded, c.flag("expanded"));
                 BM_TRY_STATUS(settings::source_card_set_expanded(*s.archive, card, expanded));
                 return Json(nullptr);
               }));
  bind_checked(d, "storage_stats", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 settings::StoragePlaces places;
                 // Both folders must resolve before any figure is gathered: if either fails, the
                 // command returns that error and no partial figures.
                 BM_TRY(places.data_dir, store::resolve_data_dir());
                 BM_TRY(places.models_folder, store::models_dir());
                 places.media_folder = s.media_folder;
                 places.env = store::DataDirEnv::from_process();
                 BM_TRY(auto stats, settings::storage_stats(*s.archive, places));
                 return settings::storage_stats_to_json(stats);
               }));
  bind_checked(d, "set_time_machine_excluded", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(bool excluded, c.flag("excluded"));
                 BM_TRY(auto dir, store::resolve_data_dir());
                 // The flag runs opposite to the time_machine_backup setting: setup turns a
                 // setting of true into exclude=false. The reply is the value this call returns,
                 // not the one the page asked for.
                 BM_TRY(bool now, settings::set_time_machine_excluded(*s.archive, dir, excluded));
                 return Json(now);
               }));
  bind_checked(d, "media_url", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto sha, c.text("sha"));
                 BM_TRY(auto ext, c.text("ext"));
                 BM_TRY(auto url, settings::media_url(s.media_folder, sha, ext));
                 return Json(url);
               }));
  // A long task: a slow model server may take minutes over the check.
  bind_checked(d, "endpoint_check", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto endpoint, c.named<store::ModelEndpoint>("endpoint", store::model_endpoint_from_json));
                 settings::ModelServerCheckOptions options;
                 // Ties the check to the program's stop. The exit waits for running commands, so a
                 // check that went on regardless would hold it up.
                 options.stopped = jobs::WorkerStop::asker(s.stop);
                 return settings::endpoint_check(endpoint, store::system_secret_store(), *s.blocking, options);
               }),
               Wait::Long);
  bind_key_commands(d);
}

}  // namespace bm::app
