// The removal and repair commands of the library: arguments read by their
// keys, then the handler in src/library.
#include "app/library_upkeep_bindings.h"

#include "app/command_binding.h"
#include "core/clock.h"
#include "library/correction_commands.h"
#include "library/exclusions.h"
#include "library/purge.h"
#include "library/samples.h"
#include "library/trash_commands.h"

namespace bm::app {

namespace {

// Binds the commands that remove, exclude, correct and count notes, adding to the caller's
// arguments what the program itself holds: the archive, the media folder, the clock and the
// chunker slot. Deleting, emptying, sweeping and excluding all pass their outcome through
// report_json, so they answer with one report shape and hand an error on unchanged. The chunker
// slot is captured as a shared pointer when the commands are bound and dereferenced when they run,
// so it must not be null.
Result<Json> report_json(Result<library::DeleteReport> report) {
  if (!report) return fail(report.error());
  return library::delete_report_to_json(*report);
}

// Moving to the Trash and back needs only the archive. The three commands that go through
// report_json are also given the media folder.
void bind_trash_commands(Dispatcher& d) {
  bind_checked(d, "document_trash", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 return library::document_trash(*s.archive, ids);
               }));
  bind_checked(d, "document_restore", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 return library::document_restore(*s.archive, ids);
               }));
  bind_checked(d, "document_delete_forever", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 return report_json(library::delete_forever(*s.archive, s.media_folder, ids));
               }));
  bind_checked(d, "trash_empty", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 return report_json(library::trash_empty(*s.archive, s.media_folder));
               }));
  bind_checked(d, "storage_sweep", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 // The sweep is the only command here that is given the current time; it is read
                 // at the call, not when the command is bound.
                 return report_json(library::storage_sweep(*s.archive, s.media_folder, unix_millis_now()));
               }));
}

void bind_exclusion_commands(Dispatcher& d) {
  bind_checked(d, "document_exclude", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto ids, c.text_list("docIds"));
                 // Excluding answers with the same delete report as deleting for good, so a caller
                 // can treat both results alike.
                 return report_json(library::document_exclude(*s.archive, s.media_folder, ids));
               }));
  bind_checked(d, "exclusions_list", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 BM_TRY(auto rows, library::exclusions_list(*s.archive));
                 // Made an array from the start, so an empty exclusion list answers [] rather than
                 // null.
                 Json out = Json::array();
                 for (const auto& e : rows) out.push_back(library::exclusion_to_json(e));
                 return out;
               }));
  bind_checked(d, "exclusion_allow", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 // An exclusion is named by its source and external id together, both required,
                 // and not by the docId that document_exclude takes.
                 BM_TRY(auto source, c.text("sourceId"));
                 BM_TRY(auto external, c.text("externalId"));
                 BM_TRY(bool removed, library::exclusion_allow(*s.archive, source, external));
                 // False is a successful answer, not an error: it passes on that the handler
                 // removed nothing.
                 return Json(removed);
               }));
}

void bind_correction_commands(Dispatcher& d, const std::shared_ptr<search::ChunkerSlot>& chunker) {
  bind_checked(d, "segment_edit", with_state([chunker](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 // A line is addressed by its document and its ord together, so neither may be
                 // left out, here or in segment_revert.
                 BM_TRY(int64_t ord, c.integer("ord"));
                 BM_TRY(auto text, c.text("text"));
                 return library::segment_edit(*s.archive, *chunker, doc, ord, text);
               }));
  bind_checked(d, "segment_revert", with_state([chunker](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(int64_t ord, c.integer("ord"));
                 // Reverting changes a line's text just as editing does, so it is given the
                 // chunker slot as well.
                 return library::segment_revert(*s.archive, *chunker, doc, ord);
               }));
  bind_checked(d, "speakers_list", with_state([](CommandCall& c, AppState& s) -> Result<Json> {
                 // Optional here, unlike in the other correction commands. Without it the handler
                 // is asked for speakers with no document named.
                 BM_TRY(auto doc, c.opt_text("docId"));
                 return library::speakers_list(*s.archive, doc);
               }));
  bind_checked(d, "speaker_rename", with_state([chunker](CommandCall& c, AppState& s) -> Result<Json> {
                 BM_TRY(auto doc, c.text("docId"));
                 BM_TRY(auto label, c.text("label"));
                 BM_TRY(auto name, c.text("name"));
                 return library::speaker_rename(*s.archive, *chunker, doc, label, name);
               }));
}

void bind_sample_commands(Dispatcher& d, const std::shared_ptr<search::ChunkerSlot>& chunker) {
  bind_checked(d, "samples_load", with_state([chunker](CommandCall&, AppState& s) -> Result<Json> {
                 // The handler's count is returned as a bare number, the same form samples_count
                 // uses, so a caller can read either answer the same way.
                 BM_TRY(int64_t live, library::samples_load(*s.archive, s.media_folder, *chunker));
                 return Json(live);
               }));
  bind_checked(d, "samples_count", with_state([](CommandCall&, AppState& s) -> Result<Json> {
                 BM_TRY(int64_t live, library::samples_count(*s.archive));
                 return Json(live);
               }));
}

}  // namespace

// Each command that needs the slot captures its own copy of the shared pointer, so the slot lives
// as long as those bound commands do.
void bind_library_upkeep_commands(Dispatcher& d, std::shared_ptr<search::ChunkerSlot> chunker) {
  bind_trash_commands(d);
  bind_exclusion_commands(d);
  bind_correction_commands(d, chunker);
  bind_sample_commands(d, chunker);
}

}  // namespace bm::app
