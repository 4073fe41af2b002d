// The export commands: arguments read by their keys, then the handler.
#include "app/export_bindings.h"

#include "app/command_binding.h"
#include "export/export_commands.h"

namespace bm::app {

namespace {

// Turns a body that needs only the archive into a full handler: with_state supplies the program
// state, and the archive pointer is dereferenced at each call, not at binding, so it must be set
// by the time a command runs. The body is copied into the handler and outlives the binding call,
// so it must not capture locals by reference.
template <typename F>
Handler with_archive(F body) {
  return with_state([body](CommandCall& call, AppState& state) { return body(call, *state.archive); });
}

}  // namespace

void bind_export_commands(Dispatcher& d) {
  using namespace bm::export_;
  bind_checked(d, "export_rules_list", with_archive([](CommandCall&, store::ArchiveDb& db) {
         return export_rules_list(db);
       }));
  bind_checked(d, "export_rule_save", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         // BM_TRY leaves the body on the first error, so a rule that does not parse never reaches
         // the save. That second way out is why bodies using it spell out their return type.
         BM_TRY(auto rule, c.named<ExportRule>("rule", export_rule_from_json));
         return export_rule_save(db, rule);
       }));
  bind_checked(d, "export_rule_delete", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto id, c.text("ruleId"));
         return export_rule_delete(db, id);
       }));
  bind_checked(d, "export_rule_set_paused",
       with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto id, c.text("ruleId"));
         BM_TRY(auto paused, c.flag("paused"));
         return export_rule_set_paused(db, id, paused);
       }));
  bind_checked(d, "export_scope_count", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto scope, c.named<Scope>("scope", scope_from_json));
         return export_scope_count(db, scope);
       }));
  bind_checked(d, "export_rule_run", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto id, c.text("ruleId"));
         BM_TRY(auto re_export, c.flag("reExport"));
         return export_rule_run(db, id, re_export);
       }));
  bind_checked(d, "ledger_recipients", with_archive([](CommandCall&, store::ArchiveDb& db) {
         return ledger_recipients(db);
       }));
  // The request is filled field by field and handed over only once all six arguments have been
  // read: an unknown format, say, ends the call before destDir is looked at and before anything is
  // exported.
  bind_checked(d, "export_documents", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         OneOffExport req;
         BM_TRY(req.doc_ids, c.text_list("docIds"));
         BM_TRY(req.format, c.named<ExportFormat>("format", export_format_from_json));
         BM_TRY(req.dest_dir, c.text("destDir"));
         // These three are read as optional, unlike paused and reExport above, which go through
         // flag.
         BM_TRY(req.timestamps, c.opt_flag("timestamps"));
         BM_TRY(req.speakers, c.opt_flag("speakers"));
         BM_TRY(req.geometry, c.opt_flag("geometry"));
         return export_documents(db, req);
       }));
  bind_checked(d, "export_rule_preview", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto id, c.text("ruleId"));
         return export_rule_preview(db, id);
       }));
  bind_checked(d, "export_preview", with_archive([](CommandCall& c, store::ArchiveDb& db) -> Result<Json> {
         BM_TRY(auto id, c.text("docId"));
         // The same parser as in export_documents, so both commands accept the same format names.
         BM_TRY(auto format, c.named<ExportFormat>("format", export_format_from_json));
         return export_preview(db, id, format);
       }));
}

}  // namespace bm::app
