// The front-end commands of the export view: the rule list and its edits,
// scope counts, runs on demand, the outside processors of the archive, the
// one-off export of chosen notes, and the two previews. Each takes the
// archive and answers the JSON the front end receives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "export/export_rule.h"
#include "store/archive_db.h"

namespace bm::export_ {

// Validates and stores a rule, and answers it as stored. The checks and the
// write probe in the destination run without the archive lock.
Result<ExportRule> save_export_rule(store::ArchiveDb& db, ExportRule rule);

// Every rule, oldest first.
Result<Json> export_rules_list(store::ArchiveDb& db);
Result<Json> export_rule_save(store::ArchiveDb& db, const ExportRule& rule);
// null; cancels the rule's queued and running export jobs in the same
// transaction. An unknown id changes nothing.
Result<Json> export_rule_delete(store::ArchiveDb& db, const std::string& rule_id);
Result<Json> export_rule_set_paused(store::ArchiveDb& db, const std::string& rule_id, bool paused);
// Ready notes outside the Trash in the scope; 0 for an empty scope.
Result<Json> export_scope_count(store::ArchiveDb& db, const Scope& scope);
// The id of the job that will run the rule; the first run backfills it.
Result<Json> export_rule_run(store::ArchiveDb& db, const std::string& rule_id, bool re_export);
// The vendor ids of every processing entry, in byte order.
Result<Json> ledger_recipients(store::ArchiveDb& db);

struct OneOffExport {
  std::vector<std::string> doc_ids;
  ExportFormat format = ExportFormat::Markdown;
  std::string dest_dir;
  std::optional<bool> timestamps;
  std::optional<bool> speakers;
  std::optional<bool> geometry;
};
// The paths written, in the order of the ids; nothing is ever overwritten.
// The files are remembered only as copies of notes (store::WrittenFile), so
// that a watched folder they land in does not take them for new notes.
Result<Json> export_documents(store::ArchiveDb& db, const OneOffExport& request);

// What a full run of the rule would do, note by note, then the removals.
Result<Json> export_rule_preview(store::ArchiveDb& db, const std::string& rule_id);
// The note rendered in the format with the default switches, fillers kept.
Result<Json> export_preview(store::ArchiveDb& db, const std::string& doc_id, ExportFormat format);

}  // namespace bm::export_
