// One item, one transaction; the import report's JSON form.
#include "ingest/import_record.h"

#include "ingest/record_item.h"
#include "store/tags.h"

namespace bm::ingest {

namespace {

// Whether a note of this item existed before: of this source, or, for a
// folder source, of any folder source (they share one note per content). An
// audio note still waiting for its transcription is recorded again (work is
// queued anew if none is live), but it is not new.
Result<bool> recorded_before(store::Connection& conn, const store::Source& source,
                             std::string_view external_id) {
  BM_TRY(auto st, conn.cached(
                      "SELECT EXISTS(SELECT 1 FROM documents d JOIN sources s ON s.id = d.source_id\n"
                      "               WHERE d.external_id = ?2 AND (d.source_id = ?1 OR\n"
                      "                     (?3 AND s.kind = 'local-folder')))"));
  st.bind_all(source.id, external_id, source.kind == store::SourceKind::LocalFolder);
  BM_TRY(bool row, st.step());
  return row && st.col_i64(0) != 0;
}

}  // namespace

Result<RecordedItem> record_remote_item_in_transaction(store::ArchiveDb& db,
                                                       const store::Source& source,
                                                       const RemoteItem& item) {
  BM_TRY(ActiveJobKeys keys, active_job_keys(db));
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY(bool existed, recorded_before(*lock, source, item.external_id));
  BM_TRY(RecordOutcome outcome, record_remote_item(*lock, source, item, keys));
  if (outcome.doc_id && item.location)
    BM_TRY_STATUS(record_document_location(*lock, *outcome.doc_id, source.id, *item.location));
  BM_TRY_STATUS(tx.commit());
  return RecordedItem{outcome.doc_id, existed || outcome.skipped > 0, item.modality};
}

Json serialize_import_report(const ImportReport& r) {
  Json o = Json::object();
  o["imported"] = r.imported;
  o["watchedFolders"] = r.watched_folders;
  o["folderSyncQueued"] = r.folder_sync_queued;
  o["folderSyncProblem"] = json_opt(r.folder_sync_problem);
  o["alreadyHad"] = r.already_had;
  o["skipped"] = r.skipped;
  o["problem"] = json_opt(r.problem);
  Json problems = Json::array();
  for (const PathProblem& p : r.problems) {
    Json one = Json::object();
    one["path"] = p.path;
    one["problem"] = p.problem;
    problems.push_back(std::move(one));
  }
  o["problems"] = std::move(problems);
  return o;
}

}  // namespace bm::ingest
