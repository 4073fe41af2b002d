/*
 * Connects the commands for sources and imported folders to the functions that change the archive
 * or queue work. Import and sync handlers build a SourceRegistry for the one call and reply with
 * the job or jobs it produced. The other handlers pass the archive straight to bm::settings and
 * reply with its JSON, or with null when there is nothing to report. Arguments are read before the
 * archive is touched, so a bad one leaves it unchanged.
 */
#include "app/source_bindings.h"

#include "app/archive_changed.h"
#include "app/command_binding.h"
#include "ingest/ingest_job.h"
#include "search/embedder.h"
#include "settings/source_commands.h"
#include "settings/source_deletion.h"
#include "sources/folder/watched_folders.h"
#include "sources/source_adapters.h"

namespace bm::app {

namespace {

// Lets a handler end with a call that returns only a Status: success becomes JSON null, and an
// error is passed on as it is.
Result<Json> null_or_error(Status s) {
  if (!s) return fail(s.error());
  return Json(nullptr);
}

void bind_folder_commands(Dispatcher& d) {
  bind_checked(d, "import_folder", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto path, c.text("path"));
                 // The registry belongs to this call and is destroyed when the handler returns, so
                 // only the job's JSON leaves it.
                 auto registry = source_registry_from_state(s);
                 BM_TRY(auto job, settings::import_folder(*registry, path));
                 return Json(std::move(job));
               }));
  bind_checked(d, "import_folders_list", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto include_paused, c.opt_flag("includePaused"));
                 // A call without includePaused counts as false, so paused folders are listed only
                 // when the page asks for them.
                 return settings::import_folders_list(*s.archive, include_paused.value_or(false),
                                                      settings::home_from_env());
               }));
  bind_checked(d, "document_locations", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 return settings::document_locations(*s.archive, doc, settings::home_from_env());
               }));
  bind_checked(d, "import_folder_forget", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto path, c.text("path"));
                 return null_or_error(settings::import_folder_forget(*s.archive, path));
               }));
}

}  // namespace

// Builds a new registry, with its own set of adapters, on the state's archive and media folder.
// The caller owns it, and nothing is cached between calls.
std::unique_ptr<ingest::SourceRegistry> source_registry_from_state(const AppState& state) {
  return std::make_unique<ingest::SourceRegistry>(state.archive, state.media_folder,
                                                  sources::build_source_adapters());
}

// The handler that announces a change keeps its own share of the emitter, so the emitter lives as
// long as the binding. It is dereferenced without a check, so it must not be null.
void bind_source_commands(Dispatcher& d, std::shared_ptr<EventEmitter> events) {
  bind_checked(d, "sources_list", with_state([](CommandCall&, AppState& s) {
                 return settings::sources_list(*s.archive, *s.warm_start);
               }));
  bind_checked(d, "source_set_enabled", with_state([events](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 BM_TRY(bool enabled, c.flag("enabled"));
                 // The change comes before the notification: if it fails, the handler returns here
                 // and no page is told to reload for nothing.
                 BM_TRY_STATUS(settings::source_set_enabled(*s.archive, id, enabled));
                 emit_archive_changed(*events, "source state notification failed");
                 return Json(nullptr);
               }));
  bind_checked(d, "source_rename", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 BM_TRY(auto name, c.text("name"));
                 return null_or_error(settings::source_rename(*s.archive, id, name));
               }));
  bind_checked(d, "source_set_pick_mode", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 BM_TRY(bool on, c.flag("on"));
                 return null_or_error(settings::source_set_pick_mode(*s.archive, id, on));
               }));
  bind_checked(d, "source_set_provider", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 BM_TRY(auto which, c.text("which"));
                 // An absent provider is not an error; it reaches source_set_provider as an empty
                 // optional, while the source and `which` are required.
                 BM_TRY(auto provider, c.opt_text("provider"));
                 return null_or_error(settings::source_set_provider(*s.archive, id, which, provider));
               }));
  bind_checked(d, "source_sync", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 auto registry = source_registry_from_state(s);
                 BM_TRY(auto job, ingest::enqueue_source_sync(*registry, id));
                 return Json(std::move(job));
               }));
  bind_checked(d, "sync_all", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 auto registry = source_registry_from_state(s);
                 BM_TRY(auto jobs, settings::sync_all(*registry));
                 return Json(std::move(jobs));
               }));
  bind_checked(d, "source_set_consent", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 // The seven choices are set as a whole. Each flag is required, so a payload with
                 // six of them and no cloudEmbed fails at the last read, and the stored consent
                 // stays as it was instead of a missing choice being taken as yes or no.
                 settings::SourceConsent consent;
                 BM_TRY(consent.cloud_transcribe, c.flag("cloudTranscribe"));
                 BM_TRY(consent.cloud_answer, c.flag("cloudAnswer"));
                 BM_TRY(consent.cloud_narrate, c.flag("cloudNarrate"));
                 BM_TRY(consent.own_server_answer, c.flag("ownServerAnswer"));
                 BM_TRY(consent.own_server_transcribe, c.flag("ownServerTranscribe"));
                 BM_TRY(consent.own_server_embed, c.flag("ownServerEmbed"));
                 BM_TRY(consent.cloud_embed, c.flag("cloudEmbed"));
                 // The archive goes in as its pointer, not as a reference, together with
                 // s.blocking, so work started there can hold the archive after this handler
                 // returns. At exit, run_app joins s.blocking before it lets go of the registered
                 // states.
                 return null_or_error(
                     settings::source_set_consent(s.archive, id, consent, *s.blocking, search::active_embedder()));
               }));
  bind_checked(d, "source_delete_notes", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto id, c.text("sourceId"));
                 // Takes the media folder as well as the archive, and replies with a report of the
                 // deletion where the other changes to a source answer null.
                 BM_TRY(auto report, settings::source_delete_notes(*s.archive, s.media_folder, id));
                 return library::delete_report_to_json(report);
               }));
  bind_folder_commands(d);
}

}  // namespace bm::app
